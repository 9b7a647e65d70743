// How the main loop takes the viewer's control messages: the inbound queue,
// the sequence gate and the routing by type. Windows-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control_message.h"

namespace corvel::remote {

inline constexpr std::size_t kControlQueueLimit = 256;

// Filled on the transport's thread, emptied by the main loop.
class ControlMessageQueue {
public:
    // Empty and oversized texts are dropped; a full queue loses everything
    // waiting and is marked overflowed.
    void Enqueue(const std::string& text);
    // Moves everything out; true when the queue overflowed since the last take.
    bool TakeAll(std::vector<std::string>& out);

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
    bool overflowed_ = false;
};

// Messages are taken in rising sequence. Releases pass whatever their
// sequence, so keys and buttons can always be let go; a new control channel
// starts the count again.
class SequenceGate {
public:
    // True when the message is taken; a new higher sequence moves the gate.
    bool Admit(std::optional<std::int64_t> sequence, bool release);
    void Reset() { last_ = 0; }
    std::int64_t Last() const { return last_; }

private:
    std::int64_t last_ = 0;
};

enum class ControlRoute {
    Ignored,        // stale or missing sequence: nothing happens, not even the watchdog
    Nothing,        // taken (watchdog refreshed) but nothing more to do
    ReleaseAll,
    DisplayHello,   // protocol 2 announced
    SelectDisplay,
    Input,
    StaleRevision,  // input for an outdated layout: dropped silently
};

struct RoutedMessage {
    ControlRoute route = ControlRoute::Ignored;
    bool release = false;       // RELEASE_ALL or a key or button release (passes every gate)
    bool refreshesWatchdog = false;
};

// Decides what one message does. `layoutRevision` is the revision of the
// current display layout, compared under protocol 2.
RoutedMessage RouteControlMessage(std::string_view text, SequenceGate& gate, bool protocol2,
                                  std::int64_t layoutRevision);

// Host -> viewer status texts: {"type":"CAPTURE_STATUS","error":"..."} and
// {"type":"DISPLAY_ERROR","error":"..."}, the error escaped.
std::string CaptureStatusMessage(std::string_view error);
std::string DisplayErrorMessage(std::string_view error);
inline constexpr char kLayoutChangedText[] = "屏幕布局已变化，请重新选择";

}  // namespace corvel::remote
