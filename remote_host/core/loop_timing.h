// Time rules of the main loop. Windows-free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvel::remote {

inline constexpr std::int64_t kMs = 1'000'000;  // nanoseconds
inline constexpr std::int64_t kLayoutRefreshNs = 1000 * kMs;
inline constexpr std::int64_t kInputWatchdogNs = 3000 * kMs;
inline constexpr std::int64_t kPollConnectedNs = 1000 * kMs;
inline constexpr std::int64_t kPollConnectingNs = 250 * kMs;
inline constexpr std::int64_t kCaptureHealthWindowNs = 5000 * kMs;
inline constexpr std::int64_t kCaptureStatusRepeatNs = 10'000 * kMs;

// Period until the next capture tick: 67 ms for one display (counted from the
// pass's start), for "ALL" 100 ms or, above 8,388,608 pixels, 133 ms
// (counted from the end of the tick).
std::int64_t CapturePeriodNs(std::string_view selectedId, std::int32_t width, std::int32_t height);

// What the viewer is told about the capture's health: an error when it
// appears or changes and again every 10 s while it lasts, and the recovery
// (an empty error) once, retried until it could be sent.
class CaptureStatusTracker {
public:
    // An unhealthy tick: true when `error` is to be sent and logged now.
    bool OnUnhealthy(const std::string& error, std::int64_t now);
    // A healthy tick: true when the recovery is to be sent now.
    bool RecoveryDue() const { return !lastSent_.empty(); }
    void RecoverySent() { lastSent_.clear(); }

private:
    std::string lastSent_;
    std::int64_t nextRepeatAt_ = 0;
};

}  // namespace corvel::remote
