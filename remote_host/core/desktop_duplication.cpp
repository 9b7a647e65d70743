#include "core/desktop_duplication.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/display_layout.h"

namespace corvel::remote {

std::map<std::string, std::int64_t> ScreenIdsByName(const std::vector<ScreenSource>& screens) {
  std::map<std::string, std::int64_t> ids;
  for (const ScreenSource& s : screens) ids[s.deviceName] = s.id;
  return ids;
}

namespace {

bool QuarterTurn(OutputRotation r) {
  return r == OutputRotation::k90 || r == OutputRotation::k270;
}

std::uint32_t LoadPixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::int32_t OutputArea::TextureWidth() const { return QuarterTurn(rotation) ? height : width; }
std::int32_t OutputArea::TextureHeight() const { return QuarterTurn(rotation) ? width : height; }

std::optional<Composition> ComposeOutputs(const std::vector<PixelRect>& desktopRects,
                                          const std::vector<OutputRotation>& rotations) {
  if (desktopRects.empty() || rotations.size() != desktopRects.size()) return std::nullopt;
  PixelRect box = desktopRects.front();
  for (const PixelRect& r : desktopRects) {
    if (r.Width() <= 0 || r.Height() <= 0) return std::nullopt;
    box.left = std::min(box.left, r.left);
    box.top = std::min(box.top, r.top);
    box.right = std::max(box.right, r.right);
    box.bottom = std::max(box.bottom, r.bottom);
  }
  if (!IsCapturableArea(box.Width(), box.Height())) return std::nullopt;
  Composition c;
  c.bounds = box;
  for (std::size_t i = 0; i < desktopRects.size(); ++i) {
    const PixelRect& r = desktopRects[i];
    c.areas.push_back({static_cast<std::int32_t>(static_cast<std::int64_t>(r.left) - box.left),
                       static_cast<std::int32_t>(static_cast<std::int64_t>(r.top) - box.top),
                       static_cast<std::int32_t>(r.Width()), static_cast<std::int32_t>(r.Height()),
                       rotations[i]});
  }
  return c;
}

PixelRect DesktopRectOf(const OutputArea& area, const PixelRect& r) {
  const std::int32_t tw = area.TextureWidth();
  const std::int32_t th = area.TextureHeight();
  switch (area.rotation) {
    case OutputRotation::k90:
      return {th - r.bottom, r.left, th - r.top, r.right};
    case OutputRotation::k180:
      return {tw - r.right, th - r.bottom, tw - r.left, th - r.top};
    case OutputRotation::k270:
      return {r.top, tw - r.right, r.bottom, tw - r.left};
    case OutputRotation::kIdentity:
      break;
  }
  return r;
}

std::optional<PixelRect> ClipToTexture(const OutputArea& area, const PixelRect& r) {
  PixelRect c{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, area.TextureWidth()),
              std::min(r.bottom, area.TextureHeight())};
  if (c.Width() <= 0 || c.Height() <= 0) return std::nullopt;
  return c;
}

namespace {

bool InsideTexture(const OutputArea& area, const PixelRect& r) {
  return r.left >= 0 && r.top >= 0 && r.right <= area.TextureWidth() &&
         r.bottom <= area.TextureHeight() && r.Width() > 0 && r.Height() > 0;
}

}  // namespace

std::optional<PixelRect> MoveSourceRect(const OutputArea& area, std::int32_t sourceX, std::int32_t sourceY,
                                        const PixelRect& destination) {
  if (!InsideTexture(area, destination)) return std::nullopt;
  const std::int64_t right = static_cast<std::int64_t>(sourceX) + destination.Width();
  const std::int64_t bottom = static_cast<std::int64_t>(sourceY) + destination.Height();
  if (right > INT32_MAX || bottom > INT32_MAX) return std::nullopt;
  const PixelRect source{sourceX, sourceY, static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
  if (!InsideTexture(area, source)) return std::nullopt;
  return source;
}

bool PersistentFrame::Reset(std::int32_t width, std::int32_t height) {
  width_ = 0;
  height_ = 0;
  if (!IsCapturableArea(width, height)) {
    pixels_ = {};
    return false;
  }
  try {
    pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    pixels_ = {};
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

bool PersistentFrame::Fits(const OutputArea& area) const {
  return area.x >= 0 && area.y >= 0 && area.width > 0 && area.height > 0 &&
         static_cast<std::int64_t>(area.x) + area.width <= width_ &&
         static_cast<std::int64_t>(area.y) + area.height <= height_;
}

bool PersistentFrame::ApplyDirty(const OutputArea& area, const PixelRect& textureRect,
                                 const TextureView& texture) {
  if (!Fits(area) || !texture.data || texture.width != area.TextureWidth() ||
      texture.height != area.TextureHeight() || texture.pitch < 4LL * texture.width ||
      !InsideTexture(area, textureRect)) {
    return false;
  }
  const PixelRect rect = DesktopRectOf(area, textureRect);
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  const std::int32_t tw = texture.width;
  const std::int32_t th = texture.height;
  for (std::int32_t y = rect.top; y < rect.bottom; ++y) {
    std::uint8_t* row = pixels_.data() + static_cast<std::size_t>(area.y + y) * stride +
                        static_cast<std::size_t>(area.x) * 4;
    if (area.rotation == OutputRotation::kIdentity) {
      const std::uint8_t* src = texture.data + y * texture.pitch + static_cast<std::int64_t>(rect.left) * 4;
      std::memcpy(row + static_cast<std::size_t>(rect.left) * 4, src,
                  static_cast<std::size_t>(rect.Width()) * 4);
      continue;
    }
    for (std::int32_t x = rect.left; x < rect.right; ++x) {
      // Desktop (x, y) is the texture pixel the clockwise turn brought there.
      std::int64_t tx = x, ty = y;
      switch (area.rotation) {
        case OutputRotation::k90: tx = y; ty = th - 1 - x; break;
        case OutputRotation::k180: tx = tw - 1 - x; ty = th - 1 - y; break;
        case OutputRotation::k270: tx = tw - 1 - y; ty = x; break;
        case OutputRotation::kIdentity: break;
      }
      const std::uint32_t v = LoadPixel(texture.data + ty * texture.pitch + tx * 4);
      std::memcpy(row + static_cast<std::size_t>(x) * 4, &v, 4);
    }
  }
  return true;
}

bool PersistentFrame::ApplyWhole(const OutputArea& area, const TextureView& texture) {
  return ApplyDirty(area, {0, 0, area.TextureWidth(), area.TextureHeight()}, texture);
}

bool PersistentFrame::ApplyMove(const OutputArea& area, std::int32_t sourceX, std::int32_t sourceY,
                                const PixelRect& destination) {
  if (!Fits(area)) return false;
  const std::optional<PixelRect> source = MoveSourceRect(area, sourceX, sourceY, destination);
  if (!source) return false;
  // A turn moves both rectangles alike: the move is the same on the desktop.
  const PixelRect s = DesktopRectOf(area, *source);
  const PixelRect d = DesktopRectOf(area, destination);
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  const std::size_t rowBytes = static_cast<std::size_t>(d.Width()) * 4;
  const std::size_t rows = static_cast<std::size_t>(d.Height());
  try {
    moveScratch_.resize(rowBytes * rows);
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto at = [&](std::int64_t x, std::int64_t y) {
    return pixels_.data() + static_cast<std::size_t>(area.y + y) * stride +
           static_cast<std::size_t>(area.x + x) * 4;
  };
  // Through a copy: source and destination may overlap in any direction.
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(&moveScratch_[r * rowBytes], at(s.left, s.top + r), rowBytes);
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(at(d.left, d.top + r), &moveScratch_[r * rowBytes], rowBytes);
  return true;
}

bool PersistentFrame::CopyArea(const PersistentFrame& other, const OutputArea& from, const OutputArea& to) {
  if (&other == this || !other.Fits(from) || !Fits(to) || from.width != to.width ||
      from.height != to.height || from.rotation != to.rotation) {
    return false;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(to.width) * 4;
  for (std::int32_t y = 0; y < to.height; ++y) {
    std::memcpy(pixels_.data() + (static_cast<std::size_t>(to.y + y) * width_ + to.x) * 4,
                other.pixels_.data() + (static_cast<std::size_t>(from.y + y) * other.width_ + from.x) * 4,
                rowBytes);
  }
  return true;
}

DesktopFrame PersistentFrame::View(std::uint32_t capturerId) const {
  return {pixels_.data(), width_, height_, width_ * 4, capturerId};
}

std::vector<std::size_t> OutputsForSource(const ScreenSource& source,
                                          const std::vector<std::string>& outputNames) {
  std::vector<std::size_t> chosen;
  if (source.id == kFullDesktopScreenId) {
    for (std::size_t i = 0; i < outputNames.size(); ++i) chosen.push_back(i);
    return chosen;
  }
  if (source.deviceName.empty()) return chosen;
  for (std::size_t i = 0; i < outputNames.size(); ++i) {
    if (outputNames[i] == source.deviceName) return {i};
  }
  return chosen;
}

std::optional<std::vector<std::size_t>> MatchOutputs(const std::vector<std::string>& selected,
                                                     const std::vector<std::string>& outputNames,
                                                     bool wholeDesktop) {
  if (selected.empty() || (wholeDesktop && outputNames.size() != selected.size())) return std::nullopt;
  std::vector<std::size_t> found;
  for (const std::string& name : selected) {
    const auto it = std::find(outputNames.begin(), outputNames.end(), name);
    if (name.empty() || it == outputNames.end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(it - outputNames.begin());
    if (std::find(found.begin(), found.end(), index) != found.end()) return std::nullopt;
    found.push_back(index);
  }
  return found;
}

bool CoversScreens(const std::vector<ScreenSource>& screens,
                   const std::vector<std::string>& outputNames) {
  return std::all_of(screens.begin(), screens.end(), [&](const ScreenSource& s) {
    return std::find(outputNames.begin(), outputNames.end(), s.deviceName) != outputNames.end();
  });
}

void DuplicationTracker::Created(std::size_t i, bool ok) {
  State& s = states_[i];
  s.active = ok;
  s.drawn = false;
  s.lostAt = ok ? 0 : tick_;
  s.backOff = !ok;
  s.retryAt = ok ? 0 : now_ + kDuplicationRetryMs;
}

bool DuplicationTracker::NeedsCreate(std::size_t i) const {
  const State& s = states_[i];
  if (s.active || deviceLost_ || s.lostAt >= tick_) return false;
  return !s.backOff || now_ >= s.retryAt;
}

bool DuplicationTracker::AllActive() const {
  return std::all_of(states_.begin(), states_.end(), [](const State& s) { return s.active; });
}

void DuplicationTracker::DeviceRecreated(bool ok) {
  if (ok) {
    deviceLost_ = false;
    // Every duplication is made afresh on the new device, now.
    for (State& s : states_) s = State{};
    return;
  }
  deviceRetryAt_ = now_ + kDuplicationRetryMs;
}

void DuplicationTracker::Lose(State& s) {
  s.active = false;
  s.drawn = false;
  s.lostAt = tick_;
  s.backOff = false;
}

void DuplicationTracker::Acquired(std::size_t i, AcquireOutcome outcome) {
  switch (outcome) {
    case AcquireOutcome::kNewFrame:
      states_[i].drawn = true;
      break;
    case AcquireOutcome::kNoChange:
      break;
    case AcquireOutcome::kAccessLost:
      Lose(states_[i]);
      break;
    case AcquireOutcome::kDeviceLost:
      for (State& s : states_) Lose(s);
      deviceLost_ = true;
      deviceLostAt_ = tick_;
      deviceRetryAt_ = 0;
      break;
  }
}

bool DuplicationTracker::FrameReady() const {
  if (states_.empty()) return false;
  return std::all_of(states_.begin(), states_.end(),
                     [](const State& s) { return s.active && s.drawn; });
}

}  // namespace corvel::remote
