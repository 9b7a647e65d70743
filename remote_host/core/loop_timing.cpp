#include "core/loop_timing.h"

namespace corvel::remote {

std::int64_t CapturePeriodNs(std::string_view selectedId, std::int32_t width, std::int32_t height) {
    if (selectedId != "ALL") return 67 * kMs;
    const std::int64_t pixels = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
    return pixels >= 8'388'609 ? 133 * kMs : 100 * kMs;
}

bool CaptureStatusTracker::OnUnhealthy(const std::string& error, std::int64_t now) {
    if (error == lastSent_ && now < nextRepeatAt_) return false;
    lastSent_ = error;
    nextRepeatAt_ = now + kCaptureStatusRepeatNs;
    return true;
}

}  // namespace corvel::remote
