// Limits that tests shrink through the environment (read once). Without the
// variables the production values hold.
#pragma once

#include <cstdint>

namespace corvel::update {

struct TestSeams {
    std::uint64_t maxPackageBytes;
    std::uint32_t packageTimeoutMs;  // 0: the package kind's own time-out; else shorter than both
    std::uint32_t checkWaitMs;       // upper bound of the pause between checks
};

const TestSeams& Seams();

}  // namespace corvel::update
