// The memory a response body takes while it arrives, read by the request's
// own steps (upfront reserve, then room for each read) under an allocator
// that counts the bytes alive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "corvel/http.h"

namespace {

// Every block carries its size in front of it, so that a block freed while
// counting subtracts what it added, whenever it was made.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
// Blocks above this many bytes are refused, as a full address space does (0: none).
std::atomic<std::size_t> g_refuseAbove{0};

void* Allocate(std::size_t size) {
    const std::size_t refuse = g_refuseAbove.load();
    if (refuse != 0 && size > refuse) throw std::bad_alloc();
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::size_t live = g_live += size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void Release(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    g_live -= *static_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace corvel {
namespace {

struct BodyCase {
    const char* name;
    std::uint64_t declared;  // 0: no Content-Length
    std::uint64_t sent;      // bytes the sender sends before it closes
};

// The most bytes alive at once beyond what lived before, while a body of
// `sent` bytes arrives in reads of 64 KiB (a short first one), each asking
// room for what is there, as WinHTTP reports it.
std::size_t PeakWhileReading(const BodyCase& c, std::uint64_t bound, std::string* out) {
    const std::size_t before = g_live.load();
    g_peak = before;
    std::string body;
    body.reserve(static_cast<std::size_t>(HttpUpfrontReserve(c.declared, bound)));
    std::uint64_t left = c.sent;
    std::size_t read = 1500;
    while (left > 0) {
        const std::size_t got = static_cast<std::size_t>(left < read ? left : read);
        const std::size_t offset = body.size();
        char* room = HttpBodyRoom(body, got, c.declared, bound);
        std::memset(room, 'x', got);
        body.resize(offset + got);
        left -= got;
        read = 64 << 10;
    }
    const std::size_t peak = g_peak.load() - before;
    *out = std::move(body);
    return peak;
}

TEST(HttpBodyMemory, ADeclaredBodyPeaksAtItsSizeAndOneRead) {
    constexpr std::uint64_t kBound = 512u << 20;
    constexpr std::size_t kSlack = 128 << 10;
    const BodyCase cases[] = {
        {"small, reserved up front", 1u << 20, 1u << 20},
        {"just past the up-front cap", kHttpMaxUpfrontReserveBytes + 1, kHttpMaxUpfrontReserveBytes + 1},
        // Grown by doubling from 4 MiB, this one peaked at 96 MiB.
        {"large", 40u << 20, 40u << 20},
    };
    for (const BodyCase& c : cases) {
        std::string body;
        const std::size_t peak = PeakWhileReading(c, kBound, &body);
        EXPECT_EQ(body.size(), c.sent) << c.name;
        EXPECT_LE(peak, c.sent + kSlack) << c.name;
    }
}

TEST(HttpBodyMemory, ABodyEndingBeforeItsDeclaredLengthKeepsItsBytes) {
    std::string body;
    PeakWhileReading({"two bytes of 8 MiB", 8u << 20, 2}, 512u << 20, &body);
    EXPECT_EQ(body, "xx");
}

TEST(HttpBodyMemory, AReservationThatCannotBeHadLeavesTheBodyGrowing) {
    // A 32-bit process may find no 40 MiB in one piece; a sender that
    // declares that much and sends less still gets its reply read.
    g_refuseAbove = 16u << 20;
    std::string body;
    PeakWhileReading({"declared 40 MiB, 300 KB sent", 40u << 20, 300000}, 512u << 20, &body);
    g_refuseAbove = 0;
    EXPECT_EQ(body, std::string(300000, 'x'));
}

}  // namespace
}  // namespace corvel
