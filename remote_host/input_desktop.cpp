#include "input_desktop.h"

#include <windows.h>

#include <string>

#include "corvel/unique_handle.h"

namespace corvel::remote {
namespace {

std::wstring DesktopName(HDESK desk) {
  wchar_t name[256] = {};  // 512 bytes
  DWORD needed = 0;
  if (!desk || !GetUserObjectInformationW(desk, UOI_NAME, name, sizeof(name), &needed)) return {};
  name[255] = L'\0';
  return name;
}

}  // namespace

bool IsInputDesktopAccessible(std::uint32_t& errorCode) {
  UniqueDesktop input(OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
  if (!input) {
    errorCode = GetLastError();
    return false;
  }
  const std::wstring inputName = DesktopName(input.get());
  input.reset();
  // The thread's desktop handle belongs to the system: not closed.
  const std::wstring threadName = DesktopName(GetThreadDesktop(GetCurrentThreadId()));
  const bool ok = CompareStringOrdinal(inputName.c_str(), -1, L"Default", -1, TRUE) == CSTR_EQUAL &&
                  CompareStringOrdinal(threadName.c_str(), -1, inputName.c_str(), -1, TRUE) ==
                      CSTR_EQUAL;
  errorCode = ok ? 0 : ERROR_ACCESS_DENIED;
  return ok;
}

}  // namespace corvel::remote
