// The remote host's picture of the displays and the rules that need no
// Windows call: which monitors count, the layout text for the viewer, the
// whole-desktop size rule, frame times and the picture-to-desktop mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel::remote {

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct MonitorInfo {
  std::string id;  // device name, e.g. \\.\DISPLAY1
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;
};

struct DisplayLayout {
  std::vector<MonitorInfo> monitors;  // at most kMaxMonitors, sorted by id
  ScreenRect virtualScreen;
  ScreenRect selectedRect;  // all zero when there is no display
  std::string selectedId;   // a monitor id, "ALL", or empty
  std::int64_t revision = 0;
};

inline constexpr std::size_t kMaxMonitors = 16;
inline constexpr char kAllDisplays[] = "ALL";

// 2..32768 in both directions: the sizes a monitor, a picture and the
// pointer mapping accept.
bool IsUsableSize(std::int64_t width, std::int64_t height);

// 2..16383 in both directions and at most 16,777,216 pixels: what one
// captured area may be.
bool IsCapturableArea(std::int64_t width, std::int64_t height);

// Monitors as enumerated (queries that failed already left out) -> the
// layout's list: the first 16 of usable size, sorted by id byte-wise.
std::vector<MonitorInfo> SelectMonitors(const std::vector<MonitorInfo>& enumerated);

// Change detection text: per monitor "id:left,top,width,height" then "P;"
// or ";", then the screen source id (-2 when none).
std::string LayoutSignature(const std::vector<MonitorInfo>& monitors,
                            const std::map<std::string, std::int64_t>& screenIds);

// The id a refreshed layout selects, starting from the current one: empty
// when there is no monitor.
std::string ChooseSelection(const DisplayLayout& layout, const std::string& currentId);

// The DISPLAY_LAYOUT text.
std::string BuildDisplayLayoutText(const DisplayLayout& layout, const std::string& hostname,
                                   bool ready, const std::string& error);

// Size a whole-desktop frame is sent at: within 4,194,304 pixels and
// 3840 x 2160, never enlarged, even, at least 2.
struct FrameSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const FrameSize& o) const { return width == o.width && height == o.height; }
};
FrameSize WholeDesktopTargetSize(std::int32_t width, std::int32_t height);

// NTP-epoch milliseconds for a frame taken at unixMicros: never less than
// 1 ms after the previous frame's.
std::int64_t NextFrameNtpMs(std::int64_t unixMicros, std::int64_t lastNtpMs);
// Key of the frame's geometry entry: 90 x NTP milliseconds, modulo 2^32.
std::uint32_t FrameRtpKey(std::int64_t ntpMs);
std::string FrameGeometryText(std::int64_t revision, std::uint32_t rtp);

// Picture point (x, y) of a width x height picture of the selected area ->
// desktop pixel and absolute coordinates normalised over the virtual
// screen (0..65535). Nothing when the geometry is unusable or the point
// lies outside every monitor.
struct PointerTarget {
  std::int64_t desktopX = 0;
  std::int64_t desktopY = 0;
  std::int32_t normalizedX = 0;
  std::int32_t normalizedY = 0;
};
std::optional<PointerTarget> MapPointer(const DisplayLayout& layout, std::int64_t x, std::int64_t y,
                                        std::int64_t pictureWidth, std::int64_t pictureHeight);

}  // namespace corvel::remote
