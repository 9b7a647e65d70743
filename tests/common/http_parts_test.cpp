#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "corvel/http.h"

namespace corvel {
namespace {

struct TimeoutCase {
    std::uint32_t timeoutMs;
    int resolve, connect, send, receive;
};

class HttpTimeoutsTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HttpTimeoutsTest, FollowsTable) {
    const auto& c = GetParam();
    const HttpTimeouts t = HttpTimeoutsFor(c.timeoutMs);
    EXPECT_EQ(t.resolve, c.resolve);
    EXPECT_EQ(t.connect, c.connect);
    EXPECT_EQ(t.send, c.send);
    EXPECT_EQ(t.receive, c.receive);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpTimeoutsTest,
                         ::testing::Values(TimeoutCase{0, 5000, 5000, 10000, 10000},
                                           TimeoutCase{1, 500, 500, 500, 500},
                                           TimeoutCase{100, 500, 500, 500, 500},
                                           TimeoutCase{499, 500, 500, 500, 500},
                                           TimeoutCase{500, 500, 500, 500, 500},
                                           TimeoutCase{1500, 1500, 1500, 1500, 1500},
                                           TimeoutCase{10000, 10000, 10000, 10000, 10000},
                                           TimeoutCase{10001, 10000, 10000, 10000, 10000},
                                           TimeoutCase{60000, 10000, 10000, 10000, 10000},
                                           TimeoutCase{0xFFFFFFFFu, 10000, 10000, 10000, 10000}));

TEST(HttpDeadline, CoversEachPhaseOnceAndTheBodyOnceMore) {
    EXPECT_EQ(HttpDeadlineMs(HttpTimeoutsFor(0)), 40000u);
    EXPECT_EQ(HttpDeadlineMs(HttpTimeoutsFor(100)), 2500u);
    EXPECT_EQ(HttpDeadlineMs(HttpTimeoutsFor(1500)), 7500u);
    EXPECT_EQ(HttpDeadlineMs(HttpTimeoutsFor(0xFFFFFFFFu)), 50000u);
}

TEST(HttpUpfrontReserve, TheDeclaredLengthWithinTheBoundUpToTheCapElseNothing) {
    struct Case {
        std::uint64_t declared, bound, reserved;
    } cases[] = {
        {0, 1000, 0},
        {500, 1000, 500},
        {5000, 1000, 1000},
        {kHttpMaxUpfrontReserveBytes, 1ull << 40, kHttpMaxUpfrontReserveBytes},
        // Larger bodies are reserved once they have begun.
        {kHttpMaxUpfrontReserveBytes + 1, 1ull << 40, 0},
        // A package's Content-Length alone claims no 512 MiB.
        {536870912, 536870912, 0},
        {UINT64_MAX, UINT64_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpUpfrontReserve(c.declared, c.bound), c.reserved) << c.declared << " " << c.bound;
    }
}

// A caller that looks at the body at each window's end, as the request's
// caller does; `arrived` gives the body's bytes by a time after the head.
struct PaceCase {
    const char* name;
    std::uint64_t (*arrived)(std::uint64_t ms);
    std::uint64_t failsAtMs;  // 0: still going at the end of the hour
};

constexpr HttpBodyPace kPace{64u << 10, 60000};

std::uint64_t FailsAt(const PaceCase& c) {
    HttpPaceWatch watch(kPace, 0);
    for (std::uint64_t now = 0; now <= 3600000;) {
        if (!watch.Keeps(now, c.arrived(now))) return now;
        now += watch.WaitMs(now);
    }
    return 0;
}

TEST(HttpPaceWatch, ABodyFailsAtTheEndOfTheFirstWindowThatBringsLessThanTheFloor) {
    const PaceCase cases[] = {
        // 2 KiB/s, 120 KiB a minute: about 16 kbit/s is slow but goes on.
        {"steady slow", [](std::uint64_t ms) { return ms * 2048 / 1000; }, 0},
        {"exactly the floor each minute", [](std::uint64_t ms) { return (ms / 60000) * (64u << 10); }, 0},
        {"dripping, a byte every 9 s", [](std::uint64_t ms) { return ms / 9000; }, 60000},
        {"just under the floor", [](std::uint64_t ms) { return ms * ((64u << 10) - 1) / 60000; }, 60000},
        {"stalled from the head", [](std::uint64_t) { return std::uint64_t{0}; }, 60000},
        {"a megabyte, then stalled", [](std::uint64_t ms) { return ms < 1000 ? ms * 1024 : std::uint64_t{1} << 20; },
         120000},
        {"fast for ten minutes, then dripping",
         [](std::uint64_t ms) { return ms <= 600000 ? ms * 100 : 60000000 + (ms - 600000) / 9000; }, 660000},
        {"bursts every third minute", [](std::uint64_t ms) { return (ms / 180000 + 1) * (std::uint64_t{3} << 20); },
         120000},
    };
    for (const PaceCase& c : cases) EXPECT_EQ(FailsAt(c), c.failsAtMs) << c.name;
}

TEST(HttpPaceWatch, NothingFailsBeforeAWindowHasEnded) {
    HttpPaceWatch watch(kPace, 5000);
    EXPECT_EQ(watch.WaitMs(5000), 60000u);
    for (std::uint64_t now : {5000u, 30000u, 64999u}) EXPECT_TRUE(watch.Keeps(now, 0)) << now;
    EXPECT_EQ(watch.WaitMs(64999), 1u);
    EXPECT_FALSE(watch.Keeps(65000, (64u << 10) - 1));
    // A caller that wakes late counts what came until it woke.
    HttpPaceWatch late(kPace, 0);
    EXPECT_TRUE(late.Keeps(90000, 64u << 10));
    EXPECT_EQ(late.WaitMs(90000), 60000u);
    EXPECT_EQ(late.WaitMs(200000), 0u);
    // No window: nothing is judged.
    HttpPaceWatch none(HttpBodyPace{}, 0);
    EXPECT_TRUE(none.Keeps(1u << 30, 0));
}

TEST(HttpReplyHasBody, NotForHeadNor204Nor304) {
    struct Case {
        const wchar_t* method;
        std::uint32_t status;
        bool body;
    } cases[] = {
        {L"GET", 200, true},  {L"POST", 404, true}, {L"GET", 0, true},    {L"HEAD", 200, false},
        {L"GET", 204, false}, {L"POST", 304, false}, {L"head", 200, true},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpReplyHasBody(c.method, c.status), c.body) << c.status;
}

struct JoinCase {
    const wchar_t* basePath;
    const wchar_t* path;
    const wchar_t* joined;
};

class JoinRequestPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinRequestPathTest, Joins) {
    EXPECT_EQ(JoinRequestPath(GetParam().basePath, GetParam().path), GetParam().joined);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinRequestPathTest,
    ::testing::Values(JoinCase{L"/base/", L"/api/machines/heartbeat", L"/base/api/machines/heartbeat"},
                      JoinCase{L"", L"/api/machines/heartbeat", L"/api/machines/heartbeat"},
                      JoinCase{L"/", L"/api/x", L"/api/x"},
                      JoinCase{L"/base", L"api/x", L"/baseapi/x"},
                      JoinCase{L"/base", L"/api/x", L"/base/api/x"},
                      // Only one trailing slash is removed, nothing is collapsed.
                      JoinCase{L"/base//", L"/x", L"/base//x"},
                      JoinCase{L"", L"api/x?y=1", L"/api/x?y=1"},
                      JoinCase{L"", L"", L"/"},
                      JoinCase{L"/", L"", L"/"},
                      JoinCase{L"/base/", L"", L"/base"},
                      JoinCase{L"/a", L"/s/abc?q=%20&x=中", L"/a/s/abc?q=%20&x=中"}));

TEST(BuildRequestHeaderBlock, BodyWithoutCallerContentTypeGetsDefaultBeforeCallerHeaders) {
    const HttpHeaderList headers{{L"Authorization", L"Device abc"}, {L"X-Agent-Key", L"k"}};
    EXPECT_EQ(BuildRequestHeaderBlock(headers, true),
              L"Accept: application/json\r\n"
              L"Content-Type: application/json; charset=utf-8\r\n"
              L"Authorization: Device abc\r\n"
              L"X-Agent-Key: k\r\n");
}

TEST(BuildRequestHeaderBlock, CallerContentTypeInAnyCaseSuppressesDefault) {
    for (const wchar_t* name : {L"Content-Type", L"content-type", L"CONTENT-TYPE", L"cOnTeNt-TyPe"}) {
        const HttpHeaderList headers{{L"X-First", L"1"}, {name, L"text/plain"}};
        EXPECT_EQ(BuildRequestHeaderBlock(headers, true),
                  std::wstring(L"Accept: application/json\r\nX-First: 1\r\n") + name + L": text/plain\r\n");
    }
}

TEST(BuildRequestHeaderBlock, SimilarNamesDoNotSuppressDefault) {
    const HttpHeaderList headers{{L"Content-Type-X", L"a"}, {L"Content-Typ", L"b"}, {L" Content-Type", L"c"}};
    EXPECT_NE(BuildRequestHeaderBlock(headers, true).find(L"Content-Type: application/json; charset=utf-8\r\n"),
              std::wstring::npos);
}

TEST(BuildRequestHeaderBlock, NoBodyMeansNoDefaultContentType) {
    EXPECT_EQ(BuildRequestHeaderBlock({}, false), L"Accept: application/json\r\n");
    EXPECT_EQ(BuildRequestHeaderBlock({{L"Content-Type", L"text/plain"}}, false),
              L"Accept: application/json\r\nContent-Type: text/plain\r\n");
}

TEST(BuildRequestHeaderBlock, KeepsListOrderAndRepeats) {
    const HttpHeaderList headers{{L"B", L"2"}, {L"A", L"1"}, {L"B", L"3"}, {L"X-Name", L"张三"}};
    EXPECT_EQ(BuildRequestHeaderBlock(headers, false),
              L"Accept: application/json\r\nB: 2\r\nA: 1\r\nB: 3\r\nX-Name: 张三\r\n");
}

TEST(BuildRequestHeaderBlock, LineBreakOrNulInANameOrValueIsRefused) {
    using namespace std::string_literals;
    const HttpHeaderList refused[] = {
        {{L"Authorization", L"Client abc\r\nX-Injected: 1"}},
        {{L"Authorization", L"Client abc\nX-Injected: 1"}},
        {{L"Authorization", L"Client abc\r"}},
        {{L"Authorization", L"Client a\0b"s}},
        {{L"X-A\r\nX-B", L"v"}},
        {{L"X-A\0"s, L"v"}},
        {{L"X-Ok", L"1"}, {L"X-Late", L"\n"}},
    };
    for (const HttpHeaderList& headers : refused) {
        for (bool body : {false, true}) {
            try {
                BuildRequestHeaderBlock(headers, body);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "invalid request header");
            }
        }
    }
    // Other control characters cannot split the block; a tab is legal in a value.
    EXPECT_EQ(BuildRequestHeaderBlock({{L"X-Tab", L"a\tb"}}, false), L"Accept: application/json\r\nX-Tab: a\tb\r\n");
}

}  // namespace
}  // namespace corvel
