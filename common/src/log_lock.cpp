#include "corvel/log_lock.h"

namespace corvel {

bool AppendLockBackOff::Take(const Steps& steps) {
    if (steps.tryLock()) return true;
    if (steps.nowMs() < waitAgainAtMs_.load()) return false;
    for (int attempt = 1; attempt < kTries; ++attempt) {
        steps.pause(kPauseMs);
        if (steps.tryLock()) return true;
    }
    waitAgainAtMs_.store(steps.nowMs() + kBackOffMs);
    return false;
}

}  // namespace corvel
