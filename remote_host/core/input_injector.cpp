#include "core/input_injector.h"

#include <utility>

#include "core/consent_lease.h"

namespace corvel::remote {
namespace {

struct ButtonEvents {
  std::uint32_t down;
  std::uint32_t up;
};
constexpr ButtonEvents kButtons[InputInjector::kButtonCount] = {
    {input_flags::kLeftDown, input_flags::kLeftUp},
    {input_flags::kRightDown, input_flags::kRightUp},
    {input_flags::kMiddleDown, input_flags::kMiddleUp},
};

InputEvent MouseEvent(std::uint32_t flags) {
  InputEvent e;
  e.kind = InputEvent::Kind::Mouse;
  e.flags = flags;
  return e;
}

InputEvent KeyEvent(std::uint16_t key, bool pressed) {
  InputEvent e;
  e.kind = InputEvent::Kind::Keyboard;
  e.flags = pressed ? 0 : input_flags::kKeyUp;
  e.virtualKey = key;
  return e;
}

InputEvent ReleaseEvent(std::size_t slot) {
  if (slot < InputInjector::kButtonCount) return MouseEvent(kButtons[slot].up);
  return KeyEvent(static_cast<std::uint16_t>(slot - InputInjector::kButtonCount + 1), false);
}

}  // namespace

InputInjector::InputInjector(const ConsentLeaseStore& consent, InputSender sendInput,
                             DesktopCheck desktopCheck)
    : consent_(consent), sendInput_(std::move(sendInput)), desktopCheck_(std::move(desktopCheck)) {}

InputInjector::~InputInjector() { ReleaseAll(); }

bool InputInjector::ControlAllowed() const { return consent_.IsControlAllowed(); }

bool InputInjector::Inject(const InputEvent& event) {
  std::uint32_t err = 0;
  const bool ok = desktopCheck_ && desktopCheck_(err);
  desktopMismatch_.exchange(!ok);
  if (!ok) {
    lastError_.exchange(err);
    return false;
  }
  err = 0;
  if (sendInput_ && sendInput_(event, err)) {
    lastError_.exchange(0);
    return true;
  }
  lastError_.exchange(err);
  return false;
}

void InputInjector::ReleaseAllLocked() {
  bool failed = false;
  for (std::size_t slot = 0; slot < pressed_.size(); ++slot) {
    if (!pressed_[slot]) continue;
    if (Inject(ReleaseEvent(slot))) {
      pressed_[slot] = false;
    } else {
      failed = true;
    }
  }
  releasePending_ = failed;
}

void InputInjector::ReleaseAll() {
  std::lock_guard lock(mutex_);
  ReleaseAllLocked();
}

void InputInjector::SetLayout(DisplayLayout layout) {
  std::lock_guard lock(mutex_);
  ReleaseAllLocked();
  layout_ = std::move(layout);
  layoutGeneration_.fetch_add(1);
}

bool InputInjector::MovePointer(std::int64_t x, std::int64_t y, std::int64_t width,
                                std::int64_t height) {
  if (!ControlAllowed()) return false;
  std::lock_guard lock(mutex_);
  if (releasePending_) ReleaseAllLocked();
  const auto target = MapPointer(layout_, x, y, width, height);
  if (!target) return false;
  InputEvent e = MouseEvent(input_flags::kMouseMoveAbsoluteVirtualDesk);
  e.dx = target->normalizedX;
  e.dy = target->normalizedY;
  return Inject(e);
}

bool InputInjector::SetPressed(std::size_t slot, bool pressed, const InputEvent& down,
                               const InputEvent& up) {
  if (releasePending_) ReleaseAllLocked();
  if (pressed) {
    if (!ControlAllowed()) return false;
  } else if (!pressed_[slot]) {
    return true;
  }
  if (!Inject(pressed ? down : up)) return false;
  pressed_[slot] = pressed;
  return true;
}

bool InputInjector::SetButton(std::int64_t button, bool pressed) {
  // The full value is checked before it indexes anything.
  if (button < 0 || button >= kButtonCount) return false;
  std::lock_guard lock(mutex_);
  const auto slot = static_cast<std::size_t>(button);
  return SetPressed(slot, pressed, MouseEvent(kButtons[slot].down), MouseEvent(kButtons[slot].up));
}

bool InputInjector::SetKey(std::int64_t virtualKey, bool pressed) {
  // Checked on the full value: narrowing first would let 65601 pass as 0x41.
  if (virtualKey < 1 || virtualKey > 255) return false;
  std::lock_guard lock(mutex_);
  const auto key = static_cast<std::uint16_t>(virtualKey);
  const std::size_t slot = kButtonCount + key - 1;
  return SetPressed(slot, pressed, KeyEvent(key, true), KeyEvent(key, false));
}

bool InputInjector::Wheel(std::int64_t delta) {
  if (!ControlAllowed()) return false;
  // Refused rather than clamped: a wheel value outside the message range
  // never reaches the system.
  if (delta < -1200 || delta > 1200) return false;
  std::lock_guard lock(mutex_);
  if (releasePending_) ReleaseAllLocked();
  InputEvent e = MouseEvent(input_flags::kWheel);
  e.mouseData = static_cast<std::int32_t>(delta);
  return Inject(e);
}

bool InputInjector::AnyPressed() const {
  std::lock_guard lock(mutex_);
  for (bool p : pressed_) {
    if (p) return true;
  }
  return false;
}

}  // namespace corvel::remote
