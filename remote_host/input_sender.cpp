#include "input_sender.h"

#include <windows.h>

namespace corvel::remote {

bool SendInputEvent(const InputEvent& event, std::uint32_t& error) {
  INPUT input{};
  if (event.kind == InputEvent::Kind::Keyboard) {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = event.virtualKey;
    input.ki.dwFlags = event.flags;
  } else {
    input.type = INPUT_MOUSE;
    input.mi.dx = event.dx;
    input.mi.dy = event.dy;
    input.mi.mouseData = static_cast<DWORD>(event.mouseData);
    input.mi.dwFlags = event.flags;
  }
  SetLastError(0);
  if (SendInput(1, &input, sizeof(INPUT)) == 1) {
    error = 0;
    return true;
  }
  error = GetLastError();
  return false;
}

}  // namespace corvel::remote
