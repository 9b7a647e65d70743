#include "core/display_layout.h"

#include <algorithm>
#include <cmath>

#include "corvel/json.h"

namespace corvel::remote {
namespace {

bool InRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

bool Contains(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height,
              std::int64_t x, std::int64_t y) {
  return x >= left && x < left + width && y >= top && y < top + height;
}

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

bool IsUsableSize(std::int64_t width, std::int64_t height) {
  return InRange(width, 2, 32768) && InRange(height, 2, 32768);
}

bool IsCapturableArea(std::int64_t width, std::int64_t height) {
  return InRange(width, 2, 16383) && InRange(height, 2, 16383) && width * height <= 16777216;
}

std::vector<MonitorInfo> SelectMonitors(const std::vector<MonitorInfo>& enumerated) {
  std::vector<MonitorInfo> kept;
  for (const MonitorInfo& m : enumerated) {
    if (kept.size() >= kMaxMonitors) break;
    if (IsUsableSize(m.width, m.height)) kept.push_back(m);
  }
  // std::string compares byte-wise (as unsigned char), shorter first on a common prefix.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const MonitorInfo& a, const MonitorInfo& b) { return a.id < b.id; });
  return kept;
}

std::string LayoutSignature(const std::vector<MonitorInfo>& monitors,
                            const std::map<std::string, std::int64_t>& screenIds) {
  std::string s;
  for (const MonitorInfo& m : monitors) {
    s += m.id + ":" + std::to_string(m.left) + "," + std::to_string(m.top) + "," +
         std::to_string(m.width) + "," + std::to_string(m.height) + (m.primary ? "P;" : ";");
    const auto it = screenIds.find(m.id);
    s += std::to_string(it == screenIds.end() ? std::int64_t{-2} : it->second);
  }
  return s;
}

std::string ChooseSelection(const DisplayLayout& layout, const std::string& currentId) {
  if (currentId == kAllDisplays &&
      IsCapturableArea(layout.virtualScreen.width, layout.virtualScreen.height)) {
    return currentId;
  }
  if (!currentId.empty() && currentId != kAllDisplays) {
    for (const MonitorInfo& m : layout.monitors) {
      if (m.id == currentId) return currentId;
    }
  }
  for (const MonitorInfo& m : layout.monitors) {
    if (m.primary) return m.id;
  }
  return layout.monitors.empty() ? std::string() : layout.monitors.front().id;
}

std::string BuildDisplayLayoutText(const DisplayLayout& layout, const std::string& hostname,
                                   bool ready, const std::string& error) {
  std::string s = "{\"type\":\"DISPLAY_LAYOUT\",\"protocol\":2,\"revision\":" +
                  std::to_string(layout.revision) + ",\"hostname\":\"" + JsonEscape(hostname) +
                  "\",\"selected\":\"" + JsonEscape(layout.selectedId) + "\",\"ready\":" +
                  Bool(ready) + ",\"error\":\"" + (ready ? std::string() : JsonEscape(error)) +
                  "\",\"count\":" + std::to_string(layout.monitors.size());
  for (std::size_t i = 0; i < layout.monitors.size(); ++i) {
    const MonitorInfo& m = layout.monitors[i];
    const std::string n = std::to_string(i);
    s += ",\"id" + n + "\":\"" + JsonEscape(m.id) + "\",\"primary" + n + "\":" + Bool(m.primary) +
         ",\"left" + n + "\":" + std::to_string(m.left) + ",\"top" + n + "\":" +
         std::to_string(m.top) + ",\"width" + n + "\":" + std::to_string(m.width) + ",\"height" +
         n + "\":" + std::to_string(m.height);
  }
  s += "}";
  return s;
}

FrameSize WholeDesktopTargetSize(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return {2, 2};
  const double w = width;
  const double h = height;
  const double scale =
      std::min({std::sqrt(4194304.0 / (w * h)), 3840.0 / w, 2160.0 / h, 1.0});
  auto side = [scale](double v) {
    auto t = static_cast<std::int64_t>(scale * v);  // truncates toward zero
    t &= ~std::int64_t{1};
    return static_cast<std::int32_t>(std::max<std::int64_t>(t, 2));
  };
  return {side(w), side(h)};
}

std::int64_t NextFrameNtpMs(std::int64_t unixMicros, std::int64_t lastNtpMs) {
  const std::int64_t ntp = unixMicros / 1000 + 2208988800000LL;
  return std::max(ntp, lastNtpMs + 1);
}

std::uint32_t FrameRtpKey(std::int64_t ntpMs) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ntpMs) * 90u);
}

std::string FrameGeometryText(std::int64_t revision, std::uint32_t rtp) {
  return "{\"type\":\"FRAME_GEOMETRY\",\"revision\":" + std::to_string(revision) +
         ",\"rtp\":" + std::to_string(rtp) + "}";
}

std::optional<PointerTarget> MapPointer(const DisplayLayout& layout, std::int64_t x, std::int64_t y,
                                        std::int64_t w, std::int64_t h) {
  const ScreenRect& s = layout.selectedRect;
  const ScreenRect& v = layout.virtualScreen;
  if (!IsUsableSize(s.width, s.height) || !IsUsableSize(v.width, v.height) || !IsUsableSize(w, h) ||
      x < 0 || x >= w || y < 0 || y >= h) {
    return std::nullopt;
  }
  // All factors are at most 2^31 in magnitude after the checks above, so
  // the 64-bit products cannot overflow.
  const std::int64_t px = s.left + x * (s.width - 1) / (w - 1);
  const std::int64_t py = s.top + y * (s.height - 1) / (h - 1);
  if (!Contains(v.left, v.top, v.width, v.height, px, py)) return std::nullopt;
  const bool onMonitor = std::any_of(layout.monitors.begin(), layout.monitors.end(),
                                     [&](const MonitorInfo& m) {
                                       return Contains(m.left, m.top, m.width, m.height, px, py);
                                     });
  if (!onMonitor) return std::nullopt;
  PointerTarget t;
  t.desktopX = px;
  t.desktopY = py;
  t.normalizedX = static_cast<std::int32_t>((px - v.left) * 65535 / (v.width - 1));
  t.normalizedY = static_cast<std::int32_t>((py - v.top) * 65535 / (v.height - 1));
  return t;
}

}  // namespace corvel::remote
