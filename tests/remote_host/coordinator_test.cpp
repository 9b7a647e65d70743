// The session coordinator against the stand-in central service with a
// recording transport: the consent lease is asked at every step, so a lease
// that lapses ends the session by itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/consent_lease.h"
#include "core/signal_text.h"
#include "corvel/http.h"
#include "corvel/json.h"
#include "corvel/text.h"
#include "session_coordinator.h"
#include "signaling_client.h"
#include "transport.h"
#include "../fakes/central/base64.h"

namespace corvel::remote {
namespace {

// Above every reply of the stand-in these tests read.
constexpr std::uint64_t kReplyBound = 16u << 20;

// An unset variable gives an empty string, since building a std::wstring from a null pointer is
// undefined. The fixture's client is built from this value before SetUp can check it.
std::wstring CentralUrl() {
    const wchar_t* url = _wgetenv(L"CORVEL_CENTRAL_HTTP_URL");
    return url ? url : L"";
}

// The reply body is itself JSON carried as a string inside the spec, so it is escaped:
// {"signals":[]} travels as "{\"signals\":[]}". The method goes in unescaped and has to be a plain
// word. Scripting the same method and path again changes the reply, which the failure case below
// relies on.
void Script(const std::string& method, const std::string& path, int status, const std::string& body) {
    const std::string spec = "{\"method\":\"" + method + "\",\"path\":\"" + JsonEscape(path) +
                             "\",\"status\":" + std::to_string(status) + ",\"body\":\"" + JsonEscape(body) + "\"}";
    HttpRequest(CentralUrl(), L"POST", L"/_test/script", {}, spec, kReplyBound);
}

using corvel::test::Base64Decode;

// Bodies of the requests that reached `target` (path with query), in order.
std::vector<std::string> Bodies(const std::string& target) {
    const std::string all = HttpRequest(CentralUrl(), L"GET", L"/_test/requests", {}, "", kReplyBound).body;
    std::vector<std::string> out;
    for (std::string_view element : SplitJsonArray(all)) {
        // An element without a target yields an empty optional, which compares unequal and is
        // skipped. A request without a body still counts, as an empty string.
        if (JsonFindString(element, "target") == target) {
            out.push_back(Base64Decode(JsonFindString(element, "body").value_or("")));
        }
    }
    return out;
}

// Stands in for the transport and its threads: Start keeps the coordinator's callback, and a test
// calls `signal` itself to play a local signal arriving at a chosen moment.
class RecordingTransport : public LibWebRtcTransport {
public:
    bool Start(const TransportConfig&, SignalCallback callback) override {
        signal = std::move(callback);
        state = TransportState::CONNECTING;
        return true;
    }
    bool ApplyRemoteSignal(const std::string&, const std::string&) override { return true; }
    void Stop() override {
        // A count, not a flag, so that a test can tell one stop from two.
        ++stops;
        state = TransportState::DISCONNECTED;
    }
    TransportState State() const override { return state; }
    TransportConnectionType ConnectionType() const override {
        // Lets the building of a state report fail from inside the coordinator, without touching
        // the network.
        if (typeThrows) throw std::runtime_error("connection type unreadable");
        return TransportConnectionType::DIRECT;
    }
    TransportProtocolType TransportProtocol() const override { return TransportProtocolType::UDP; }

    SignalCallback signal;
    TransportState state = TransportState::DISCONNECTED;
    int stops = 0;
    bool typeThrows = false;
};

// The fixture's lease ends at kStart + 1000, so it holds at kStart and has lapsed once `now`
// reaches kStart + 1000.
constexpr std::int64_t kStart = 1'800'000'000'000'000;

// The declaration order matters: the coordinator takes the client, the transport and the lease
// store, so it is declared after them and destroyed before them.
struct CoordinatorFixture : ::testing::Test {
    std::int64_t now = kStart;
    // The clock is read through `this` at each call, so assigning `now` moves time on without
    // sleeping.
    ConsentLeaseStore consent{[this] { return now; }};
    RecordingTransport transport;
    RemoteSignalingClient client{CentralUrl(), L"agent-key", "dev-1"};
    RemoteSessionCoordinator coordinator{client, transport, consent};
    std::string session;

    void SetUp() override {
        ASSERT_FALSE(CentralUrl().empty()) << "run with the stand-in central service";
        session = std::string("co-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        Script("POST", "/api/agent/remote-sessions/" + session + "/join", 200, "{\"sessionToken\":\"tok\"}");
        Script("GET", "/api/remote-sessions/" + session + "/signals", 200, "{\"signals\":[]}");
        Script("POST", "/api/remote-sessions/" + session + "/signals", 200, "{}");
        Script("POST", "/api/remote-sessions/" + session + "/connection-state", 200, "{}");
        // The lease must name the same session that Start is given; the lease holds it as wide
        // text, hence the conversion.
        ASSERT_TRUE(consent.Activate({Utf8ToWide(session), L"r", L"o", kStart + 1000, true, true}));
    }

    std::vector<std::string> States() { return Bodies("/api/remote-sessions/" + session + "/connection-state"); }
    std::vector<std::string> Posted() { return Bodies("/api/remote-sessions/" + session + "/signals"); }
};

// Compared as a whole string, so field order counts. DIRECT and UDP are the fixed answers of
// RecordingTransport.
const char kDisconnected[] =
    R"({"state":"DISCONNECTED","connectionType":"DIRECT","transportProtocol":"UDP","error":""})";

TEST_F(CoordinatorFixture, LapsedLeaseEndsTheSessionWithDisconnected) {
    ASSERT_TRUE(coordinator.Start(session));
    ASSERT_TRUE(coordinator.Poll());
    // Exactly the lease's end: the end itself no longer belongs to the lease.
    now = kStart + 1000;
    EXPECT_FALSE(coordinator.Poll());
    EXPECT_FALSE(coordinator.IsJoined());
    EXPECT_EQ(coordinator.LastError(), "远程授权已撤销或过期");
    EXPECT_EQ(transport.stops, 1);
    const auto states = States();
    // The first report comes from Start, the second from the Poll that found the lease lapsed.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], kDisconnected);
    // Nothing more goes out: no pull, and a late signal of the transport is dropped.
    transport.signal("ICE", "{}");
    EXPECT_FALSE(coordinator.FlushLocalSignals());
    EXPECT_FALSE(coordinator.Poll());
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(States().size(), 2u);
}

// One signal is queued under a valid lease and one after it lapsed. Signals wait until a flush,
// and the flush asks the lease again, so neither is posted.
TEST_F(CoordinatorFixture, SignalsStillWaitingWhenTheLeaseLapsesAreDropped) {
    ASSERT_TRUE(coordinator.Start(session));
    transport.signal("ANSWER", "{\"a\":1}");
    now = kStart + 1000;
    transport.signal("ICE", "{\"b\":2}");
    coordinator.FlushLocalSignals();
    EXPECT_TRUE(Posted().empty());
}

TEST_F(CoordinatorFixture, StartWithoutAMatchingLeaseJoinsNothing) {
    // Activating this lease leaves the one from SetUp without effect, so the session no longer
    // matches.
    consent.Activate({L"another-session", L"r", L"o", kStart + 1000, true, true});
    EXPECT_FALSE(coordinator.Start(session));
    EXPECT_EQ(coordinator.LastError(), "本机没有与该远程会话匹配的有效授权");
    // The lease is checked before the join request, so the central service hears nothing of the
    // attempt.
    EXPECT_TRUE(Bodies("/api/agent/remote-sessions/" + session + "/join").empty());
    EXPECT_TRUE(States().empty());
}

TEST_F(CoordinatorFixture, StartingAgainEndsTheRunningSessionFirst) {
    ASSERT_TRUE(coordinator.Start(session));
    ASSERT_TRUE(coordinator.Start(session));
    const auto states = States();
    // Start, the end of the first session, and the second start. The single stop belongs to the
    // first session: a Start from idle does not stop the transport.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[1], kDisconnected);
    EXPECT_EQ(transport.stops, 1);
}

TEST_F(CoordinatorFixture, StopWhenIdleSendsNothingButStopsTheTransport) {
    coordinator.Stop(true);
    EXPECT_EQ(transport.stops, 1);
    EXPECT_TRUE(States().empty());
}

// The transport's threads call into objects that are destroyed after the
// coordinator's last word: they must be stopped whatever that word does.
TEST_F(CoordinatorFixture, TheTransportStopsWhenTheLastReportThrows) {
    // Both cases share one fixture and session, and the order matters: the second leaves a 503
    // scripted for the signals, after which the successful Poll at the top of the loop could not
    // pass.
    struct Case {
        const char* name;
        std::function<void()> end;
    } cases[] = {
        {"stop", [&] { coordinator.Stop(true); }},
        {"failure", [&] {
             Script("GET", "/api/remote-sessions/" + session + "/signals", 503, "");
             EXPECT_FALSE(coordinator.Poll());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport.stops = 0;
        // Off again so that Start and Poll meet a working transport and the throw strikes during
        // the ending alone.
        transport.typeThrows = false;
        ASSERT_TRUE(coordinator.Start(session));
        ASSERT_TRUE(coordinator.Poll());
        transport.typeThrows = true;
        c.end();
        EXPECT_EQ(transport.stops, 1);
        EXPECT_FALSE(coordinator.IsJoined());
    }
}

TEST_F(CoordinatorFixture, OverflowingOutgoingSignalsFailTheSession) {
    ASSERT_TRUE(coordinator.Start(session));
    // The bound is inclusive, so this queues one signal more than the limit. The overflow shows at
    // the flush, which then posts none of them.
    for (std::size_t i = 0; i <= kOutgoingSignalLimit; ++i) transport.signal("ICE", "{}");
    EXPECT_FALSE(coordinator.FlushLocalSignals());
    EXPECT_EQ(coordinator.LastError(), "发送远程信令失败");
    EXPECT_TRUE(Posted().empty());
    const auto states = States();
    ASSERT_EQ(states.size(), 2u);
    // Searched with its quotes, so it matches a whole JSON string and leaves the wording of the
    // error open.
    EXPECT_NE(states[1].find("\"FAILED\""), std::string::npos);
}

}  // namespace
}  // namespace corvel::remote
