// Turns validated control messages into input events, one event per send.
// Remembers what it holds pressed so that it can always let go of exactly
// that, asks the consent lease before every press, move and wheel turn, and
// refuses while the input desktop is not the program's own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/display_layout.h"

namespace corvel::remote {

class ConsentLeaseStore;

// One Windows INPUT record, without the Windows types: the sender turns it
// into the real record (all members not named here zero).
struct InputEvent {
  enum class Kind : std::uint8_t { Mouse, Keyboard };
  Kind kind = Kind::Mouse;
  std::uint32_t flags = 0;      // MOUSEEVENTF_* or KEYEVENTF_*
  std::int32_t dx = 0;          // normalised absolute coordinates
  std::int32_t dy = 0;
  std::int32_t mouseData = 0;   // wheel delta
  std::uint16_t virtualKey = 0;
  bool operator==(const InputEvent& o) const {
    return kind == o.kind && flags == o.flags && dx == o.dx && dy == o.dy &&
           mouseData == o.mouseData && virtualKey == o.virtualKey;
  }
};

namespace input_flags {
inline constexpr std::uint32_t kMouseMoveAbsoluteVirtualDesk = 0xC001;
inline constexpr std::uint32_t kLeftDown = 0x0002, kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008, kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020, kMiddleUp = 0x0040;
inline constexpr std::uint32_t kWheel = 0x0800;
inline constexpr std::uint32_t kKeyUp = 0x0002;
}  // namespace input_flags

// Sends one event; false with the Windows error when nothing was injected.
using InputSender = std::function<bool(const InputEvent& event, std::uint32_t& error)>;
// The input desktop check: false with a Windows error code when input
// would not reach the program's desktop.
using DesktopCheck = std::function<bool(std::uint32_t& error)>;

class InputInjector {
 public:
  static constexpr int kButtonCount = 3;  // LEFT 0, RIGHT 1, MIDDLE 2

  InputInjector(const ConsentLeaseStore& consent, InputSender sendInput, DesktopCheck desktopCheck);
  ~InputInjector();  // releases everything still held
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Releases everything marked pressed. Marks whose release failed stay and
  // are retried by the next call and before the next press.
  void ReleaseAll();
  void SetLayout(DisplayLayout layout);
  bool MovePointer(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height);
  bool SetButton(std::int64_t button, bool pressed);
  bool Wheel(std::int64_t delta);
  bool SetKey(std::int64_t virtualKey, bool pressed);
  std::uint32_t LastError() const { return lastError_.load(); }
  bool DesktopMismatch() const { return desktopMismatch_.load(); }
  // Counts layout replacements, so that a pointer placed on an earlier
  // layout is known to be stale.
  std::uint64_t LayoutGeneration() const { return layoutGeneration_.load(); }
  // Anything marked pressed (for the shutdown check and tests).
  bool AnyPressed() const;

 private:
  bool Inject(const InputEvent& event);
  bool ControlAllowed() const;
  void ReleaseAllLocked();
  bool SetPressed(std::size_t slot, bool pressed, const InputEvent& down, const InputEvent& up);

  const ConsentLeaseStore& consent_;
  InputSender sendInput_;
  DesktopCheck desktopCheck_;
  std::atomic<std::uint32_t> lastError_{0};
  std::atomic<bool> desktopMismatch_{false};
  std::atomic<std::uint64_t> layoutGeneration_{0};
  mutable std::mutex mutex_;
  DisplayLayout layout_;
  // Buttons 0..2, then virtual keys 1..255 at kButtonCount + key - 1.
  std::array<bool, kButtonCount + 255> pressed_{};
  bool releasePending_ = false;  // a release failed and marks remain
};

}  // namespace corvel::remote
