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

// Where a rectangle of the output's texture (the unturned scan-out image
// that the metadata describes) lands in the output's desktop coordinates.
PixelRect DesktopRectOf(const OutputArea& area, const PixelRect& textureRect);

// Rect clipped to the output's texture; nothing when empty.
std::optional<PixelRect> ClipToTexture(const OutputArea& area, const PixelRect& rect);

// The source rectangle of a move (its point and the destination's size),
// when both rectangles lie in the output's texture; nothing when either
// leaves it.
std::optional<PixelRect> MoveSourceRect(const OutputArea& area, std::int32_t sourceX, std::int32_t sourceY,
                                        const PixelRect& destination);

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
  // Copies textureRect of the output's texture to where it shows. False,
  // with nothing changed, when the texture does not fit the area or the
  // rect leaves it.
  bool ApplyDirty(const OutputArea& area, const PixelRect& textureRect, const TextureView& texture);
  // The whole output from its texture.
  bool ApplyWhole(const OutputArea& area, const TextureView& texture);
  // Moves the previous picture at source to destination, both in texture
  // coordinates as the metadata gives them; they may overlap. False, with
  // nothing changed, when either leaves the texture.
  bool ApplyMove(const OutputArea& area, std::int32_t sourceX, std::int32_t sourceY,
                 const PixelRect& destination);
  // Copies the picture of from (an area of other) to to, of the same size
  // and turn: an output that kept its picture through a recompose.
  bool CopyArea(const PersistentFrame& other, const OutputArea& from, const OutputArea& to);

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

// Indexes of the outputs that the source stands for: every output for the
// whole desktop, else the one output of the source's device name. Empty
// when the source names none.
std::vector<std::size_t> OutputsForSource(const ScreenSource& source,
                                          const std::vector<std::string>& outputNames);

// Indexes of the outputs named like the selection, in its order; nothing
// when one is missing or, for the whole desktop, the outputs are not the
// same set any more.
std::optional<std::vector<std::size_t>> MatchOutputs(const std::vector<std::string>& selected,
                                                     const std::vector<std::string>& outputNames,
                                                     bool wholeDesktop);

// The whole desktop can be composed only from every attached screen.
bool CoversScreens(const std::vector<ScreenSource>& screens,
                   const std::vector<std::string>& outputNames);

// How long a refused duplication or device waits before it is asked again.
inline constexpr std::int64_t kDuplicationRetryMs = 1000;

// What one output's duplication gave in a tick.
enum class AcquireOutcome {
  kNewFrame,    // the picture changed and was copied
  kNoChange,    // time-out or pointer-only update
  kAccessLost,  // the duplication is gone (mode change, secure desktop, another owner)
  kDeviceLost,  // the device went away: every duplication with it
};

// Per output: is there a duplication, has it drawn since it was made, and
// when it may be made again. A lost duplication is made again on the next
// tick, never in the tick that lost it; a refused one (or a device that
// could not be made) is asked again after kDuplicationRetryMs. A frame is
// delivered only when every output has drawn into it since it was made.
class DuplicationTracker {
 public:
  explicit DuplicationTracker(std::size_t outputs = 0) : states_(outputs) {}
  // nowMs: a steady clock; only differences count.
  void BeginTick(std::int64_t nowMs) {
    ++tick_;
    now_ = nowMs;
  }
  // The duplication of output i was made (or refused) in this tick.
  void Created(std::size_t i, bool ok);
  // Output i may be made again in this tick.
  bool NeedsCreate(std::size_t i) const;
  bool Active(std::size_t i) const { return states_[i].active; }
  bool AllActive() const;
  // The next new frame of output i must be copied whole.
  bool NeedsWholeCopy(std::size_t i) const { return !states_[i].drawn; }
  // Output i's picture is gone (a recompose could not keep it).
  void ForgetPicture(std::size_t i) { states_[i].drawn = false; }
  // The device went away: every output goes with it; it may be made again
  // on the next tick, and after a failed making once the back-off passed.
  bool DeviceLost() const { return deviceLost_; }
  bool DeviceRecreateDue() const { return deviceLost_ && deviceLostAt_ < tick_ && now_ >= deviceRetryAt_; }
  void DeviceRecreated(bool ok);
  void Acquired(std::size_t i, AcquireOutcome outcome);
  bool FrameReady() const;
  std::size_t Outputs() const { return states_.size(); }

 private:
  struct State {
    bool active = false;
    bool drawn = false;
    std::uint64_t lostAt = 0;
    std::int64_t retryAt = 0;
    bool backOff = false;
  };
  void Lose(State& s);
  std::vector<State> states_;
  std::uint64_t tick_ = 1;
  std::int64_t now_ = 0;
  bool deviceLost_ = false;
  std::uint64_t deviceLostAt_ = 0;
  std::int64_t deviceRetryAt_ = 0;
};

}  // namespace corvel::remote
