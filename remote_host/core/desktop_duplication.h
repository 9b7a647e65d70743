// The rules of capture by desktop duplication that need no Windows call:
// where each output lands in the frame of a selection, how a rotated output
// texture maps onto the desktop, the persistent frame kept up to date by
// move and dirty rectangles, which outputs a screen id stands for, and when
// a frame can be delivered while duplications time out, get lost and are
// made again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/screen_capturer.h"

namespace corvel::remote {

// Half-open: left <= x < right, top <= y < bottom.
struct PixelRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int64_t Width() const { return static_cast<std::int64_t>(right) - left; }
  std::int64_t Height() const { return static_cast<std::int64_t>(bottom) - top; }
  bool operator==(const PixelRect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

// Clockwise turn that takes an output's texture to the desktop as shown.
enum class OutputRotation { kIdentity, k90, k180, k270 };

// One output inside the frame of a selection: its top-left corner in the
// frame, its size as shown on the desktop, and its texture's turn.
struct OutputArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  OutputRotation rotation = OutputRotation::kIdentity;
  // Texture size: width and height swap for a quarter turn.
  std::int32_t TextureWidth() const;
  std::int32_t TextureHeight() const;
};

// The frame of a selection: the bounding box of its outputs' desktop
// rectangles, and each output's area in it. Nothing when there is no
// output, an output is empty or the box is not a capturable area.
struct Composition {
  PixelRect bounds;
  std::vector<OutputArea> areas;
};
std::optional<Composition> ComposeOutputs(const std::vector<PixelRect>& desktopRects,
                                          const std::vector<OutputRotation>& rotations);

// The rectangle of the texture that shows rect (in the output's desktop
// coordinates, already inside the output).
PixelRect TextureRectOf(const OutputArea& area, const PixelRect& rect);

// Rect clipped to the output (0, 0, width, height); nothing when empty.
std::optional<PixelRect> ClipToOutput(const OutputArea& area, const PixelRect& rect);

// Mapped texture rows: texture pixel (x, y) at data + y * pitch + x * 4.
struct TextureView {
  const std::uint8_t* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t pitch = 0;
};

// The picture of a selection kept between ticks: black until the outputs
// have drawn into it, then updated by what changed.
class PersistentFrame {
 public:
  // Black frame of that size; false (and empty) on an unusable size or
  // when memory runs out.
  bool Reset(std::int32_t width, std::int32_t height);
  // Copies rect (output desktop coordinates) of the output from its texture.
  // False, with nothing changed, when the texture does not fit the area
  // or the rect lies outside it.
  bool ApplyDirty(const OutputArea& area, const PixelRect& rect, const TextureView& texture);
  // The whole output from its texture.
  bool ApplyWhole(const OutputArea& area, const TextureView& texture);
  // Moves the picture at source (output coordinates, the previous picture)
  // to destination; source and destination may overlap. False, with
  // nothing changed, when either leaves the output.
  bool ApplyMove(const OutputArea& area, std::int32_t sourceX, std::int32_t sourceY,
                 const PixelRect& destination);

  bool Empty() const { return pixels_.empty(); }
  DesktopFrame View(std::uint32_t capturerId) const;
  const std::vector<std::uint8_t>& Pixels() const { return pixels_; }

 private:
  bool Fits(const OutputArea& area) const;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::uint8_t> moveScratch_;  // reused between moves
};

// Indexes of the outputs (by device name) that screen id stands for: every
// output for the whole desktop, else the one output named like the screen
// of that id. Empty when the id or its output is unknown.
std::vector<std::size_t> OutputsForSource(const std::vector<ScreenSource>& screens,
                                          const std::vector<std::string>& outputNames,
                                          std::int64_t id);

// What one output's duplication gave in a tick.
enum class AcquireOutcome {
  kNewFrame,    // the picture changed and was copied
  kNoChange,    // time-out or pointer-only update
  kAccessLost,  // the duplication is gone (mode change, secure desktop, another owner)
  kDeviceLost,  // the device went away: every duplication with it
};

// Per output: is there a duplication, has it drawn since it was made, and
// must it be made again. A lost duplication is made again on a later tick,
// never in the tick that lost it; a frame is delivered only when every
// output has drawn into it since its duplication was made.
class DuplicationTracker {
 public:
  explicit DuplicationTracker(std::size_t outputs = 0) : states_(outputs) {}
  void BeginTick() { ++tick_; }
  // The duplication of output i was made (or refused) in this tick.
  void Created(std::size_t i, bool ok);
  // Output i must be made again before it can be acquired.
  bool NeedsCreate(std::size_t i) const;
  // Output i has a duplication to acquire from.
  bool Active(std::size_t i) const { return states_[i].active; }
  // The next new frame of output i must be copied whole.
  bool NeedsWholeCopy(std::size_t i) const { return !states_[i].drawn; }
  // The device went away: drop and make again every output.
  bool DeviceLost() const { return deviceLost_; }
  void DeviceRecreated() { deviceLost_ = false; }
  void Acquired(std::size_t i, AcquireOutcome outcome);
  // The frame started black again: every output must draw whole.
  void ForgetPictures() {
    for (State& s : states_) s.drawn = false;
  }
  bool FrameReady() const;
  std::size_t Outputs() const { return states_.size(); }

 private:
  struct State {
    bool active = false;
    bool drawn = false;
    std::uint64_t lostAt = 0;
  };
  void Lose(State& s);
  std::vector<State> states_;
  std::uint64_t tick_ = 1;
  bool deviceLost_ = false;
};

}  // namespace corvel::remote
