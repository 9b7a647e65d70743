// The remote host's own screen grabber: copies a rectangle of the virtual
// desktop from the screen device context into a top-down 32-bit DIB
// section. Never a single window; nothing while the input desktop is away.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "core/display_capture.h"
#include "core/input_injector.h"
#include "corvel/unique_handle.h"

namespace corvel::remote {

// A positive Windows code becomes 0x8007xxxx; 0 and negative codes stay.
std::int32_t HresultFromWindowsCode(std::int64_t code);

class GdiDesktopCapturer : public ScreenGrabber {
 public:
  static std::unique_ptr<GdiDesktopCapturer> Create();
  explicit GdiDesktopCapturer(DesktopCheck desktopCheck);
  ~GdiDesktopCapturer() override;
  GdiDesktopCapturer(const GdiDesktopCapturer&) = delete;
  GdiDesktopCapturer& operator=(const GdiDesktopCapturer&) = delete;

  bool Select(std::int32_t left, std::int32_t top, std::int32_t right,
              std::int32_t bottom) override;
  void Reset() override;
  void CaptureInto(GdiCaptureResult& out) override;
  GdiCaptureResult Capture();
  bool Ready() const { return ready_; }

 private:
  DesktopCheck desktopCheck_;
  RECT region_{};
  POINT origin_{};
  UniqueScreenDc screenDc_;
  UniqueMemoryDc memoryDc_;
  UniqueGdiObject bitmap_;
  HGDIOBJ previousBitmap_ = nullptr;
  const std::uint8_t* bits_ = nullptr;
  bool ready_ = false;
};

}  // namespace corvel::remote
