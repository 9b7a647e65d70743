// HTTP client against the stand-in central service (http and https).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "corvel/http.h"
#include "corvel/json.h"
#include "corvel/paths.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"
#include "../fakes/central/base64.h"

namespace corvel {
namespace {

std::wstring Env(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value != nullptr ? value : L"";
}

using corvel::test::Base64Decode;

// Above every reply of the stand-in these tests ask for.
constexpr std::uint64_t kReplyBound = 16u << 20;

HttpOptions WithTimeout(std::uint32_t timeoutMs) {
    HttpOptions options;
    options.timeoutMs = timeoutMs;
    return options;
}

// What the stand-in's echo route saw of our request.
struct Echo {
    std::string method;
    std::string target;
    std::string headers;  // raw JSON text of the header list
    std::string body;

    explicit Echo(const std::string& reply) {
        method = JsonFindString(reply, "method").value_or("");
        target = JsonFindString(reply, "target").value_or("");
        const auto h = JsonFindValue(reply, "headers");
        const auto b = JsonFindValue(reply, "body");
        if (h && b) headers = reply.substr(*h, *b - *h);
        body = Base64Decode(JsonFindString(reply, "body").value_or(""));
    }
    // Offset of the header in the arrival order, npos when absent.
    std::size_t Position(const std::string& name, const std::string& value) const {
        return headers.find("[\"" + name + "\", \"" + value + "\"]");
    }
    int Count(const std::string& lowerName) const {
        int n = 0;
        std::string lower = headers;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (std::size_t at = 0; (at = lower.find("[\"" + lowerName + "\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

std::string ExpectFailure(const std::wstring& url, const std::wstring& path, std::uint32_t timeoutMs = 0) {
    try {
        HttpRequest(url, L"GET", path, {}, "", kReplyBound, WithTimeout(timeoutMs));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_ = Env(L"CORVEL_CENTRAL_HTTP_URL");
        https_ = Env(L"CORVEL_CENTRAL_HTTPS_URL");
        if (http_.empty() || https_.empty()) GTEST_SKIP() << "stand-in central service not running";
    }
    std::wstring http_;
    std::wstring https_;
};

class HttpSchemeTest : public HttpClientTest, public ::testing::WithParamInterface<bool> {
protected:
    std::wstring Base() const { return GetParam() ? https_ : http_; }
};

TEST_P(HttpSchemeTest, PostSendsHeaderBlockInOrderAndBodyUnchanged) {
    const std::string body = "{\"name\":\"\xE4\xB8\xAD\xE5\xBF\x83\",\"n\":1}";
    const HttpHeaderList headers{{L"X-First", L"1"}, {L"Authorization", L"Device abc"}, {L"X-Last", L"z"}};
    const HttpResponse r = HttpRequest(Base(), L"POST", L"/_test/echo?x=1&y=%20", headers, body, kReplyBound);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Echo echo(r.body);
    EXPECT_EQ(echo.method, "POST");
    EXPECT_EQ(echo.target, "/_test/echo?x=1&y=%20");
    EXPECT_EQ(echo.body, body);
    const auto accept = echo.Position("Accept", "application/json");
    const auto type = echo.Position("Content-Type", "application/json; charset=utf-8");
    const auto first = echo.Position("X-First", "1");
    const auto auth = echo.Position("Authorization", "Device abc");
    const auto last = echo.Position("X-Last", "z");
    ASSERT_NE(accept, std::string::npos) << echo.headers;
    ASSERT_NE(type, std::string::npos) << echo.headers;
    ASSERT_NE(last, std::string::npos) << echo.headers;
    EXPECT_LT(accept, type);
    EXPECT_LT(type, first);
    EXPECT_LT(first, auth);
    EXPECT_LT(auth, last);
    EXPECT_EQ(echo.Count("content-type"), 1) << echo.headers;
    EXPECT_NE(echo.Position("User-Agent", "CorvelNative/0.2"), std::string::npos) << echo.headers;
    EXPECT_NE(echo.Position("Content-Length", std::to_string(body.size())), std::string::npos) << echo.headers;
}

TEST_P(HttpSchemeTest, CallerContentTypeReplacesDefault) {
    const HttpResponse r =
        HttpRequest(Base(), L"PUT", L"/_test/echo", {{L"content-type", L"text/plain"}}, "plain text", kReplyBound);
    ASSERT_EQ(r.status, 200u);
    const Echo echo(r.body);
    EXPECT_EQ(echo.method, "PUT");
    EXPECT_EQ(echo.Count("content-type"), 1) << echo.headers;
    EXPECT_NE(echo.Position("content-type", "text/plain"), std::string::npos) << echo.headers;
}

TEST_P(HttpSchemeTest, RequestWithoutBodyHasNoContentType) {
    const HttpResponse r = HttpRequest(Base(), L"GET", L"/_test/echo", {{L"X-Only", L"v"}}, "", kReplyBound);
    ASSERT_EQ(r.status, 200u);
    const Echo echo(r.body);
    EXPECT_EQ(echo.method, "GET");
    EXPECT_EQ(echo.Count("content-type"), 0) << echo.headers;
    EXPECT_LT(echo.Position("Accept", "application/json"), echo.Position("X-Only", "v"));
    EXPECT_TRUE(echo.body.empty());
}

TEST_P(HttpSchemeTest, ErrorStatusesAreReturnedWithTheirBodies) {
    for (int code : {400, 401, 403, 404, 409, 500, 502, 503}) {
        const HttpResponse r = HttpRequest(Base(), L"GET", L"/_test/status/" + std::to_wstring(code), {}, "", kReplyBound);
        EXPECT_EQ(r.status, static_cast<std::uint32_t>(code));
        EXPECT_EQ(JsonFindString(r.body, "error"), "status " + std::to_string(code)) << r.body;
    }
}

TEST_P(HttpSchemeTest, WholeLargeBodyArrivesWithProgress) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    HttpOptions options;
    options.progress = [&](std::uint64_t received, std::uint64_t total) { calls.emplace_back(received, total); };
    const HttpResponse r = HttpRequest(Base(), L"GET", L"/_test/bytes/300000", {}, "", kReplyBound, options);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, std::string(300000, 'x'));
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, 300000u);
        if (i > 0) {
            EXPECT_GT(calls[i].first, calls[i - 1].first);
        }
    }
    EXPECT_EQ(calls.back().first, 300000u);
}

TEST_P(HttpSchemeTest, EmptyReplyBody) {
    const HttpResponse r = HttpRequest(Base(), L"GET", L"/_test/bytes/0", {}, "", kReplyBound);
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.empty());
}

TEST_P(HttpSchemeTest, BodyCutOffBeforeItsDeclaredLengthIsAReadFailure) {
    EXPECT_EQ(ExpectFailure(Base(), L"/_test/cut/5000/90000"), "HTTP response read failed");
}

TEST_P(HttpSchemeTest, BodyLimitRefusesLongerBodiesDeclaredOrNot) {
    struct Case {
        const wchar_t* path;
        std::uint64_t limit;
        bool refused;
    } cases[] = {
        {L"/_test/bytes/1000", 1000, false}, {L"/_test/bytes/1001", 1000, true},
        {L"/_test/stream/1000", 1000, false}, {L"/_test/stream/300000", 1000, true},
        {L"/_test/status/404", 5, true},     {L"/_test/bytes/300000", 300000, false},
        // No value lifts the bound: 0 admits an empty body only.
        {L"/_test/bytes/0", 0, false},       {L"/_test/bytes/1", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + wcslen(c.path)));
        try {
            const HttpResponse r = HttpRequest(Base(), L"GET", c.path, {}, "", c.limit);
            EXPECT_FALSE(c.refused) << r.body.size();
            EXPECT_EQ(r.status, 200u);
        } catch (const HttpBodyTooLarge& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(e.status(), std::wstring_view(c.path).find(L"404") != std::wstring_view::npos ? 404u : 200u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpSchemeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_F(HttpClientTest, BasePathIsJoinedWithoutInsertingAnything) {
    HttpResponse r = HttpRequest(http_ + L"/_test/", L"GET", L"/echo?q=1", {}, "", kReplyBound);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(Echo(r.body).target, "/_test/echo?q=1");
    r = HttpRequest(https_ + L"/_test", L"GET", L"/echo", {}, "", kReplyBound);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(Echo(r.body).target, "/_test/echo");
    // "/_test" + "echo" is "/_testecho": an unknown path of the stand-in.
    r = HttpRequest(http_ + L"/_test", L"GET", L"echo", {}, "", kReplyBound);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}");
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsNotFollowed) {
    const std::wstring marker = L"/_test/echo?from=https-redirect";
    try {
        const HttpResponse r = HttpRequest(https_, L"GET", L"/_test/redirect?to=" + http_ + marker, {}, "", kReplyBound);
        EXPECT_EQ(r.status, 302u);
    } catch (const std::runtime_error& e) {
        // Wine refuses such a redirect with an error (12156) instead of
        // handing back the 3xx reply; either way nothing goes to http.
        EXPECT_STREQ(e.what(), "HTTP request failed");
    }
    const HttpResponse record = HttpRequest(http_, L"GET", L"/_test/requests", {}, "", kReplyBound);
    ASSERT_EQ(record.status, 200u);
    EXPECT_EQ(record.body.find("from=https-redirect"), std::string::npos) << record.body;
}

TEST_F(HttpClientTest, RedirectWithinOneSchemeIsFollowed) {
    HttpResponse r = HttpRequest(http_, L"GET", L"/_test/redirect?to=" + http_ + L"/_test/echo?hop=1", {}, "", kReplyBound);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(Echo(r.body).target, "/_test/echo?hop=1");
    r = HttpRequest(https_, L"GET", L"/_test/redirect?to=" + https_ + L"/_test/echo?hop=2", {}, "", kReplyBound);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(Echo(r.body).target, "/_test/echo?hop=2");
}

// A redirect may point at any server; what the caller sends (its credential
// header, its body) must not follow it there.
TEST_F(HttpClientTest, RequestWithHeadersOrBodyGetsTheRedirectAsItsReply) {
    struct Case {
        const char* name;
        const wchar_t* method;
        HttpHeaderList headers;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"credential header", L"GET", {{L"Authorization", L"Device secret-1"}}, ""},
        {"body", L"POST", {}, R"({"clientBootstrapToken":"secret-2"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring marker = L"/_test/echo?redirected=" + Utf8ToWide(c.name).substr(0, 4);
        const HttpResponse r = HttpRequest(http_, c.method, L"/_test/redirect?to=" + https_ + marker, c.headers, c.body, kReplyBound);
        EXPECT_EQ(r.status, 302u);
        const HttpResponse record = HttpRequest(http_, L"GET", L"/_test/requests", {}, "", kReplyBound);
        ASSERT_EQ(record.status, 200u);
        EXPECT_EQ(record.body.find("redirected="), std::string::npos) << record.body;
    }
}

TEST_F(HttpClientTest, TransportFailuresThrowFixedTexts) {
    // Nothing listens on port 1 of the loopback.
    EXPECT_EQ(ExpectFailure(L"http://127.0.0.1:1", L"/x"), "HTTP request failed");
    // The test certificate names localhost only.
    const std::wstring byAddress = L"https://127.0.0.1" + https_.substr(https_.find_last_of(L':'));
    EXPECT_EQ(ExpectFailure(byAddress, L"/_test/echo"), "HTTP request failed");
    // Plain http spoken to the https port.
    EXPECT_EQ(ExpectFailure(L"http://localhost" + https_.substr(https_.find_last_of(L':')), L"/_test/echo"),
              "HTTP request failed");
    for (const wchar_t* url : {L"127.0.0.1:8443/api", L"", L"central.example", L"://host/", L"ftp://host/x"}) {
        EXPECT_EQ(ExpectFailure(url, L"/x"), "invalid server URL") << WideToUtf8(url);
    }
}

TEST_F(HttpClientTest, TimeOutBoundsWaitForReply) {
    EXPECT_EQ(ExpectFailure(http_, L"/_test/delay/4000", 1500), "HTTP request failed");
    // The default receive time-out is longer than the short table rows.
    const HttpResponse r = HttpRequest(http_, L"GET", L"/_test/delay/1500", {}, "", kReplyBound, WithTimeout(0));
    EXPECT_EQ(r.status, 200u);
}

TEST_F(HttpClientTest, DeadlineEndsAReplyDrippedInsideEveryTimeOut) {
    // 40 bytes, one per 300 ms: each read is within the 500 ms time-outs, the
    // whole reply takes 12 s, far past the call's 2.5 s.
    EXPECT_EQ(ExpectFailure(http_, L"/_test/drip/40/300", 500), "HTTP response read failed");
    // A reply that keeps within the deadline arrives whole.
    const HttpResponse r = HttpRequest(http_, L"GET", L"/_test/drip/4/300", {}, "", kReplyBound, WithTimeout(500));
    EXPECT_EQ(r.body, "xxxx");
}

TEST_F(HttpClientTest, APacedBodyOutlivesTheDeadlineButNotADrip) {
    struct Case {
        const char* name;
        const wchar_t* path;
        HttpBodyPace pace;
        const char* failure;  // nullptr: the whole body arrives
    } cases[] = {
        // 40 bytes, one per 100 ms: 4 s, past the 2.5 s deadline of these
        // time-outs, and five times the floor.
        {"steady", L"/_test/drip/40/100", {2, 1000}, nullptr},
        // One byte per 400 ms against a floor of ten a second.
        {"dripping", L"/_test/drip/40/400", {10, 1000}, "HTTP response read failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpOptions options = WithTimeout(500);
        options.pace = c.pace;
        try {
            const HttpResponse r = HttpRequest(http_, L"GET", c.path, {}, "", kReplyBound, options);
            EXPECT_EQ(c.failure, nullptr);
            EXPECT_EQ(r.body, std::string(40, 'x'));
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.failure, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.failure);
        }
    }
}

// Sets the event once the stand-in holds the request for `target`.
std::thread CancelWhenArrived(const std::wstring& http, const std::string& target, HANDLE event) {
    return std::thread([http, target, event] {
        for (;;) {
            const HttpResponse record = HttpRequest(http, L"GET", L"/_test/requests", {}, "", kReplyBound);
            if (record.body.find("\"" + target + "\"") != std::string::npos) break;
            Sleep(20);
        }
        SetEvent(event);
    });
}

void Script(const std::wstring& http, const std::string& path, const std::string& fields) {
    HttpRequest(http, L"POST", L"/_test/script", {}, R"({"method":"GET","path":")" + path + "\"," + fields + "}",
                kReplyBound);
}

TEST_F(HttpClientTest, CancelEventEndsARequestInFlightAtOnce) {
    struct Case {
        const char* name;
        std::string path;
        std::string fields;  // of the stand-in's scripted reply
        HttpBodyPace pace;
    } cases[] = {
        {"no head", "/cancel/head", R"("delay":60)", {}},
        {"dripping body", "/cancel/body", R"("body":")" + std::string(200, 'x') + R"(","drip":1)", {}},
        // Within its pace, only the cancel ends it.
        {"paced dripping body", "/cancel/paced", R"("body":")" + std::string(200, 'x') + R"(","drip":1)",
         {1, 60000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = c.path;
        Script(http_, path, c.fields);
        UniqueEvent cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HttpOptions options;
        options.cancelEvent = cancel.get();
        options.pace = c.pace;
        std::thread canceller = CancelWhenArrived(http_, path, cancel.get());
        try {
            HttpRequest(http_, L"GET", Utf8ToWide(path), {}, "", kReplyBound, options);
            ADD_FAILURE() << "no cancel";
        } catch (const HttpCancelled& e) {
            EXPECT_STREQ(e.what(), "HTTP request cancelled");
        }
        canceller.join();
    }
}

TEST_F(HttpClientTest, SetCancelEventSendsNothing) {
    UniqueEvent cancel(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HttpOptions options;
    options.cancelEvent = cancel.get();
    EXPECT_THROW(HttpRequest(http_, L"GET", L"/_test/echo?cancelled=1", {}, "", kReplyBound, options), HttpCancelled);
    const HttpResponse record = HttpRequest(http_, L"GET", L"/_test/requests", {}, "", kReplyBound);
    EXPECT_EQ(record.body.find("cancelled=1"), std::string::npos) << record.body;
}

void AwaitNoAbandonedRequests() {
    for (int i = 0; i < 600 && AbandonedHttpRequests() != 0; ++i) Sleep(50);
    ASSERT_EQ(AbandonedHttpRequests(), 0);
}

std::string ReadWholeFile(const std::wstring& path) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (file && ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
    return text;
}

// Requests whose callers left live on until their server lets them go;
// while the cap of them is alive, a new request is refused before it is sent.
TEST_F(HttpClientTest, RequestsLeftRunningBeyondTheCapRefuseNewOnesUntilTheyEnd) {
    AwaitNoAbandonedRequests();
    // Within the default receive time-out: only the reply's head ends them.
    Script(http_, "/held", R"("delay":6)");
    UniqueEvent cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<std::thread> callers;
    std::atomic<int> cancelled{0};
    for (int i = 0; i < kMaxAbandonedHttpRequests; ++i) {
        callers.emplace_back([&] {
            HttpOptions options;
            options.cancelEvent = cancel.get();
            try {
                HttpRequest(http_, L"GET", L"/held", {}, "", kReplyBound, options);
            } catch (const HttpCancelled&) {
                ++cancelled;
            } catch (const std::exception&) {
            }
        });
    }
    for (int i = 0; i < 600; ++i) {
        const HttpResponse record = HttpRequest(http_, L"GET", L"/_test/requests", {}, "", kReplyBound);
        std::size_t held = 0;
        for (std::size_t at = 0; (at = record.body.find("\"/held\"", at)) != std::string::npos; ++at) ++held;
        if (held >= static_cast<std::size_t>(kMaxAbandonedHttpRequests)) break;
        Sleep(20);
    }
    SetEvent(cancel.get());
    for (auto& caller : callers) caller.join();
    ASSERT_EQ(cancelled.load(), kMaxAbandonedHttpRequests);
    EXPECT_EQ(AbandonedHttpRequests(), kMaxAbandonedHttpRequests);

    try {
        HttpRequest(http_, L"GET", L"/_test/echo?refused=1", {}, "", kReplyBound);
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "HTTP request refused: earlier requests still pending");
    }
    const std::string log = ReadWholeFile(ProgramDataPath() + L"\\Corvel\\logs\\native.log");
    EXPECT_NE(log.find("[http] request refused: " + std::to_string(kMaxAbandonedHttpRequests) +
                       " requests whose callers left are still running"),
              std::string::npos);

    AwaitNoAbandonedRequests();
    const HttpResponse record = HttpRequest(http_, L"GET", L"/_test/requests", {}, "", kReplyBound);
    ASSERT_EQ(record.status, 200u);
    EXPECT_EQ(record.body.find("refused=1"), std::string::npos);
}

TEST_F(HttpClientTest, RepliesWithoutABodyAreNotJudgedByTheirDeclaredLength) {
    Script(http_, "/declares/204", R"("status":204,"headers":[["Content-Length","1000000000"]])");
    Script(http_, "/declares/304", R"("status":304,"headers":[["Content-Length","1000000000"]])");
    const struct {
        const wchar_t* method;
        const wchar_t* path;
        std::uint32_t status;
    } cases[] = {
        {L"HEAD", L"/_test/bytes/100000", 200},
        {L"GET", L"/declares/204", 204},
        {L"GET", L"/declares/304", 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.path));
        const HttpResponse r = HttpRequest(http_, c.method, c.path, {}, "", 10);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.empty());
    }
}

TEST_F(HttpClientTest, HeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
    try {
        HttpRequest(http_, L"GET", L"/_test/echo?injected=1", {{L"Authorization", L"Client t\r\nX-Injected: 1"}}, "", kReplyBound);
        ADD_FAILURE() << "request sent";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid request header");
    }
    const HttpResponse record = HttpRequest(http_, L"GET", L"/_test/requests", {}, "", kReplyBound);
    ASSERT_EQ(record.status, 200u);
    EXPECT_EQ(record.body.find("injected=1"), std::string::npos) << record.body;
}

TEST_F(HttpClientTest, ConcurrentCallsAreIndependent) {
    constexpr int kThreads = 8;
    std::vector<std::string> targets(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const std::wstring path = L"/_test/echo?t=" + std::to_wstring(t) + L"&i=" + std::to_wstring(i);
                try {
                    const HttpResponse r = HttpRequest(t % 2 ? https_ : http_, L"GET", path, {}, "", kReplyBound);
                    if (r.status == 200 && Echo(r.body).target == WideToUtf8(path)) targets[t] += "ok;";
                    else targets[t] += "bad;";
                } catch (const std::exception& e) {
                    targets[t] += e.what();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& t : targets) EXPECT_EQ(t, "ok;ok;ok;ok;");
}

}  // namespace
}  // namespace corvel
