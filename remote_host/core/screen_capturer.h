// The screen capturer the capture manager runs for its selection, beside the
// GDI grabber: a list of screens with signed ids, a source to select (a
// screen by its device name, or the whole desktop), and a synchronous
// capture that reports through a callback from inside CaptureFrame. Main
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvel::remote {

// The whole virtual desktop, composed from every screen.
inline constexpr std::int64_t kFullDesktopScreenId = -1;
// Capturer id that desktop-duplication frames carry.
inline constexpr std::uint32_t kDuplicationCapturerId = 1229412420;

struct ScreenSource {
  std::int64_t id = 0;
  std::string deviceName;  // e.g. \\.\DISPLAY1
};

// Device name -> screen id; a later source of the same name wins.
std::map<std::string, std::int64_t> ScreenIdsByName(const std::vector<ScreenSource>& screens);

// 32-bit BGRA rows top down; lent for the duration of the callback only.
struct DesktopFrame {
  const std::uint8_t* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::uint32_t capturerId = 0;
};

// kErrorPermanent: this capturer cannot go on with its selection (the
// screens it was made for are gone); the selection must be made again.
enum class CaptureResult { kSuccess, kErrorTemporary, kErrorPermanent };

class ScreenCapturer {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    // frame is null unless result is kSuccess.
    virtual void OnCaptureResult(CaptureResult result, const DesktopFrame* frame) = 0;
  };

  virtual ~ScreenCapturer() = default;
  // The whole desktop (kFullDesktopScreenId) or the screen of that device
  // name; false when it names nothing that can be captured.
  virtual bool SelectSource(const ScreenSource& source) = 0;
  // Sets up the capture of the selected source; false when the system has
  // no such capture at all. A refusal that may pass is retried by
  // CaptureFrame, which reports temporary errors meanwhile.
  virtual bool Start(Callback* callback) = 0;
  // Reports exactly once through the callback before returning.
  virtual void CaptureFrame() = 0;
};

}  // namespace corvel::remote
