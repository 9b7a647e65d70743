// How long the log's lines wait for the lock byte, by who holds it, on a
// clock of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "corvel/log_lock.h"

namespace corvel {
namespace {

constexpr int kLines = 600;              // one line every 50 ms: 30 s
constexpr std::uint64_t kLineGapMs = 50;
constexpr int kWholeWait = AppendLockBackOff::kTries - 1;  // pauses

struct Holder {
    const char* name;
    // Whether the byte is held at a line's try (0: its immediate one).
    std::function<bool(int line, int attempt)> held;
    int lockedLines;
    int maxPauses;
};

TEST(AppendLockBackOff, AHolderCostsTheLinesOneWaitPerSpanAndOurOwnWritersStillLock) {
    const Holder holders[] = {
        {"free", [](int, int) { return false; }, kLines, 0},
        // Three spans of 10 s in 30 s: three waits.
        {"held throughout", [](int, int) { return true; }, 0, 3 * kWholeWait},
        // The byte free for the one try of every seventh line: those lines
        // take it, and no other line waits for it more than once a span.
        {"held, let go now and then", [](int line, int attempt) { return !(attempt == 0 && line % 7 == 3); }, 86,
         3 * kWholeWait},
        {"held, then let go for good", [](int line, int) { return line < 100; }, kLines - 100, kWholeWait},
        // Another writer of ours ahead of every third line, for as long as
        // Wine was seen to keep one waiting: each of them waits and locks.
        {"our own writers", [](int line, int attempt) { return line % 3 == 0 && attempt < 8; }, kLines,
         (kLines / 3) * 8},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        AppendLockBackOff backOff;
        std::uint64_t now = 1000;
        int line = 0;
        int attempt = 0;
        int pauses = 0;
        AppendLockBackOff::Steps steps;
        steps.tryLock = [&] { return !h.held(line, attempt++); };
        steps.pause = [&](std::uint32_t ms) {
            ++pauses;
            now += ms;
        };
        steps.nowMs = [&] { return now; };
        int locked = 0;
        for (line = 0; line < kLines; ++line, now += kLineGapMs) {
            attempt = 0;
            if (backOff.Take(steps)) ++locked;
        }
        EXPECT_EQ(locked, h.lockedLines);
        EXPECT_LE(pauses, h.maxPauses);
    }
}

}  // namespace
}  // namespace corvel
