// The system side of the capture manager: monitors, screens, the virtual
// screen, the computer name, the wall clock, the GDI grabber and the
// duplication capturer.
#include "display_platform.h"

#include <windows.h>

#include <exception>
#include <utility>

#include "core/consent_lease.h"
#include "core/display_capture.h"
#include "corvel/text.h"
#include "gdi_desktop_capturer.h"
#include "input_desktop.h"
#include "remote_log.h"

namespace corvel::remote {
namespace {

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& list = *reinterpret_cast<std::vector<MonitorInfo>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  MonitorInfo m;
  try {
    m.id = WideToUtf8(info.szDevice);
  } catch (const std::exception&) {
    return TRUE;  // a name that is not text cannot be selected by the viewer
  }
  m.left = info.rcMonitor.left;
  m.top = info.rcMonitor.top;
  m.width = info.rcMonitor.right - info.rcMonitor.left;
  m.height = info.rcMonitor.bottom - info.rcMonitor.top;
  m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  list.push_back(std::move(m));
  return TRUE;
}

class WindowsDisplayPlatform : public DisplayPlatform {
 public:
  explicit WindowsDisplayPlatform(DuplicationSeams seams) : seams_(std::move(seams)) {}

  std::vector<MonitorInfo> EnumerateMonitors() override {
    std::vector<MonitorInfo> list;
    EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&list));
    return list;
  }

  ScreenRect VirtualScreen() override {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }

  std::string ComputerName() override {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    try {
      return WideToUtf8(std::wstring_view(name, size));
    } catch (const std::exception&) {
      return {};
    }
  }

  bool InputDesktopAccessible() override {
    std::uint32_t err = 0;
    return IsInputDesktopAccessible(err);
  }

  std::int64_t UnixMicros() override { return WallClockNowUs(); }

  std::unique_ptr<ScreenGrabber> CreateGrabber() override { return GdiDesktopCapturer::Create(); }

  std::vector<ScreenSource> ScreenList() override { return seams_.screens(); }

  std::unique_ptr<ScreenCapturer> CreateScreenCapturer() override {
    return CreateDuplicationCapturer(seams_);
  }

  void Log(const std::string& line) override { LogRemoteHostLine(line); }

 private:
  DuplicationSeams seams_;
};

}  // namespace

std::unique_ptr<DisplayPlatform> CreateWindowsDisplayPlatform(DuplicationSeams seams) {
  return std::make_unique<WindowsDisplayPlatform>(std::move(seams));
}

std::unique_ptr<DisplayCaptureManager> DisplayCaptureManager::Create(
    LibWebRtcTransport& transport, const ConsentLeaseStore& consent) {
  return std::make_unique<DisplayCaptureManager>(transport, consent,
                                                 CreateWindowsDisplayPlatform());
}

}  // namespace corvel::remote
