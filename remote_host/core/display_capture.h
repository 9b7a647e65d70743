// Owns what the remote host knows about the displays and what it captures
// from them: the layout, the selected display, the capture of one frame per
// tick with its checks, its geometry text and its downscaling, and the
// push into the transport. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/display_layout.h"
#include "core/screen_capturer.h"

namespace corvel::remote {

class ConsentLeaseStore;
class LibWebRtcTransport;

// One frame of the screen grabber (status 0 taken, 2 input desktop not
// reachable, 3 failed or not ready; result is an HRESULT).
struct GdiCaptureResult {
  static constexpr std::int32_t kTaken = 0;
  static constexpr std::int32_t kDesktopUnreachable = 2;
  static constexpr std::int32_t kFailed = 3;
  std::int32_t status = kFailed;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::vector<std::uint8_t> pixels;  // height x stride bytes, rows top down, BGRA
  std::int32_t result = static_cast<std::int32_t>(0x80004005);  // E_FAIL
};

// The screen grabber the manager points at the selected area.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  virtual bool Select(std::int32_t left, std::int32_t top, std::int32_t right,
                      std::int32_t bottom) = 0;
  virtual void Reset() = 0;
  // Fills out; its pixel buffer is reused between frames.
  virtual void CaptureInto(GdiCaptureResult& out) = 0;
};

// What the manager asks of the system.
class DisplayPlatform {
 public:
  virtual ~DisplayPlatform() = default;
  // Attached monitors in enumeration order; monitors whose query failed are left out.
  virtual std::vector<MonitorInfo> EnumerateMonitors() = 0;
  virtual ScreenRect VirtualScreen() = 0;
  virtual std::string ComputerName() = 0;  // empty when unreadable
  virtual bool InputDesktopAccessible() = 0;
  virtual std::int64_t UnixMicros() = 0;  // wall clock
  virtual std::unique_ptr<ScreenGrabber> CreateGrabber() = 0;
  // Screens with their ids, and a capturer for one of them (none when the
  // system has none to offer).
  virtual std::vector<ScreenSource> ScreenList() = 0;
  virtual std::unique_ptr<ScreenCapturer> CreateScreenCapturer() = 0;
  virtual void Log(const std::string& line) = 0;
};

class DisplayCaptureManager : private ScreenCapturer::Callback {
 public:
  // The system's displays and the GDI capturer (Windows builds).
  static std::unique_ptr<DisplayCaptureManager> Create(LibWebRtcTransport& transport,
                                                       const ConsentLeaseStore& consent);
  DisplayCaptureManager(LibWebRtcTransport& transport, const ConsentLeaseStore& consent,
                        std::unique_ptr<DisplayPlatform> platform);
  ~DisplayCaptureManager() override;
  DisplayCaptureManager(const DisplayCaptureManager&) = delete;
  DisplayCaptureManager& operator=(const DisplayCaptureManager&) = delete;

  bool Initialize();
  bool RefreshLayout();
  bool SelectDisplay(const std::string& displayId);
  const DisplayLayout& Layout() const { return layout_; }
  std::string BuildLayoutMessage();
  void SetProtocol2(bool enabled) { frameGeometryEnabled_ = enabled; }
  bool CaptureTick();
  void Stop();
  const std::string& LastError() const { return error_; }
  bool Ready() const { return ready_; }
  // Change detection text of the last enumeration (with each monitor's screen id).
  const std::string& LayoutSignatureText() const { return layoutSignature_; }

 private:
  void TearDown();
  void OnCaptureResult(CaptureResult result, const DesktopFrame* frame) override;
  bool Deliver(const std::uint8_t* pixels, std::size_t length, std::int32_t width,
               std::int32_t height, std::int32_t stride);
  void StartScreenCapturer(const std::string& displayId);
  void NoteSource(const std::string& source, std::int32_t width, std::int32_t height);

  LibWebRtcTransport& transport_;
  const ConsentLeaseStore& consent_;
  std::unique_ptr<DisplayPlatform> platform_;
  std::unique_ptr<ScreenGrabber> grabber_;
  std::unique_ptr<ScreenCapturer> screenCapturer_;  // for the selection, or none
  std::map<std::string, std::int64_t> screenIds_;
  DisplayLayout layout_;
  GdiCaptureResult frame_;                // reused between ticks
  std::vector<std::uint8_t> scaledFrame_;  // reused between whole-desktop frames
  bool ready_ = false;
  bool grabberReady_ = false;
  bool frameDelivered_ = false;
  bool capturerGaveUp_ = false;  // the screen capturer asked to be made again
  bool reselectDue_ = false;     // the next refresh selects again, layout changed or not
  bool frameGeometryEnabled_ = false;
  std::int64_t lastFrameNtpMs_ = 0;
  std::string error_;
  std::string layoutSignature_;
  std::string lastSourceText_;
};

}  // namespace corvel::remote
