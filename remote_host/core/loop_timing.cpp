#include "core/loop_timing.h"

namespace corvel::remote {

std::int64_t CapturePeriodNs(std::string_view selectedId, std::int32_t width, std::int32_t height) {
    if (selectedId != "ALL") return 67 * kMs;
    const std::int64_t pixels = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
    return pixels >= 8'388'609 ? 133 * kMs : 100 * kMs;
}

std::int64_t CounterToNs(std::int64_t counter, std::int64_t frequency) {
    if (frequency <= 0) return 0;
    const std::int64_t seconds = counter / frequency;
    const std::int64_t rest = counter % frequency;
    // rest < frequency, and frequencies stay far below 2^63 / 10^9.
    return seconds * 1'000'000'000 + rest * 1'000'000'000 / frequency;
}

}  // namespace corvel::remote
