// When a log line waits for the byte the writers lock; Windows-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace corvel {

// Each line tries the byte once at once. Only a line that finds it held
// then waits (further tries with pauses), and a wait that ends without the
// byte makes every line of the next backOffMs try once and go on: whoever
// holds the byte costs the lines one wait per span, however often it lets
// go meanwhile. The span is not ended by a line that gets the byte: each
// line's one try takes it whenever it is free.
class AppendLockBackOff {
public:
    static constexpr int kTries = 20;
    static constexpr std::uint32_t kPauseMs = 5;
    static constexpr std::uint64_t kBackOffMs = 10000;

    struct Steps {
        std::function<bool()> tryLock;
        std::function<void(std::uint32_t)> pause;
        std::function<std::uint64_t()> nowMs;  // a monotonic clock
    };
    // True when the line holds the byte.
    bool Take(const Steps& steps);

private:
    std::atomic<std::uint64_t> waitAgainAtMs_{0};
};

}  // namespace corvel
