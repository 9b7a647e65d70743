// Windows-free rules of the agent: the configuration record and the parts
// of the heartbeat reply that black-box runs reach only slowly.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "core/agent_config.h"
#include "core/agent_text.h"
#include "core/pipe_connect.h"

namespace corvel {
namespace {

using Keys = std::map<std::wstring, std::wstring>;

AgentConfig Load(const Keys& keys) {
    return ParseAgentConfig(L"C:\\x\\agent.ini", [&](std::wstring_view key, std::wstring_view def) {
        auto it = keys.find(std::wstring(key));
        return it == keys.end() ? std::wstring(def) : it->second;
    }, L"C:\\bin\\corvel-remote-host.exe");
}

Keys Minimal() {
    return {{L"server_url", L"https://c"}, {L"store_code", L"S01"}, {L"machine_no", L"12"},
            {L"client_bootstrap_token", L"bt"}};
}

TEST(AgentConfigTest, MinimalFileGivesClientDefaults) {
    const AgentConfig c = Load(Minimal());
    EXPECT_EQ(c.node_role, L"CLIENT");
    EXPECT_EQ(c.remote_host_path, L"C:\\bin\\corvel-remote-host.exe");
    EXPECT_EQ(c.maximum_heartbeat_seconds, 30);
    EXPECT_EQ(c.config_path, L"C:\\x\\agent.ini");
    EXPECT_FALSE(c.is_cashier || c.cashier_install_consent || c.preauthorized_remote);
}

TEST(AgentConfigTest, StartupErrors) {
    struct Case {
        Keys changes;
        const char* error;
    };
    const Case cases[] = {
        {{{L"node_role", L"cashier"}}, "node_role must be CLIENT or SERVER"},
        {{{L"node_role", L" CLIENT"}}, "node_role must be CLIENT or SERVER"},
        {{{L"store_code", L""}, {L"node_role", L"cashier"}}, "node_role must be CLIENT or SERVER"},
        {{{L"server_url", L""}}, "agent.ini is missing required values"},
        {{{L"machine_no", L""}}, "agent.ini is missing required values"},
        {{{L"client_bootstrap_token", L""}}, "agent.ini is missing required values"},
        {{{L"node_role", L"SERVER"}, {L"client_bootstrap_token", L""}, {L"client_session_token", L"cs"}},
         "server node requires a device credential"},
    };
    for (const Case& c : cases) {
        Keys keys = Minimal();
        for (const auto& [k, v] : c.changes) keys[k] = v;
        try {
            Load(keys);
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(AgentConfigTest, FlagsAreReadExactlyAsWritten) {
    struct Case {
        Keys changes;
        bool cashier, consent, preauthorized;
        std::wstring role;
    };
    const Case cases[] = {
        {{{L"device_kind", L"cashier"}, {L"cashier_install_consent", L"TRUE"}}, false, false, false, L"CLIENT"},
        {{{L"device_kind", L"CASHIER"}, {L"cashier_install_consent", L"true"}}, true, true, false, L"CLIENT"},
        {{{L"node_role", L"server"}, {L"agent_key", L"k"}, {L"preauthorized_remote", L"TRUE"}}, false, false, true,
         L"SERVER"},
        {{{L"node_role", L"SERVER"}, {L"agent_key", L"k"}, {L"preauthorized_remote", L"1"}}, false, false, true,
         L"SERVER"},
        {{{L"node_role", L"SERVER"}, {L"agent_key", L"k"}, {L"preauthorized_remote", L"yes"}}, false, false, false,
         L"SERVER"},
        {{{L"preauthorized_remote", L"true"}}, false, false, false, L"CLIENT"},
    };
    for (const Case& c : cases) {
        Keys keys = Minimal();
        for (const auto& [k, v] : c.changes) keys[k] = v;
        const AgentConfig cfg = Load(keys);
        EXPECT_EQ(cfg.is_cashier, c.cashier);
        EXPECT_EQ(cfg.cashier_install_consent, c.consent);
        EXPECT_EQ(cfg.preauthorized_remote, c.preauthorized);
        EXPECT_EQ(cfg.node_role, c.role);
    }
}

TEST(AgentConfigTest, EmptyRemoteHostPathMeansTheDefault) {
    Keys keys = Minimal();
    keys[L"remote_host_path"] = L"";
    EXPECT_EQ(Load(keys).remote_host_path, L"C:\\bin\\corvel-remote-host.exe");
    EXPECT_EQ(RemoteHostPathBeside(L"C:\\a\\b\\agent-service.exe"), L"C:\\a\\b\\corvel-remote-host.exe");
    EXPECT_EQ(RemoteHostPathBeside(L"agent-service.exe"), L"corvel-remote-host.exe");
}

TEST(AgentConfigTest, HeartbeatBound) {
    const std::pair<const wchar_t*, int> cases[] = {
        {L"1", 3},       {L"61", 60}, {L"45x", 45}, {L"abc", 30}, {L"", 30},         {L"99999999999", 30},
        {L"-5", 60},     {L"  12", 12}, {L"+7", 7}, {L"4294967295", 60}, {L"4294967296", 30}, {L"-0", 3},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseHeartbeatSeconds(text), expected) << text;
}

TEST(HeartbeatReplyTest, KeysMissingFromTheirObjectAreTakenFromLaterText) {
    const auto r = ParseHeartbeatReply(
        200, R"({"remoteRequest":{"technicianName":"a"},"remoteSession":{"x":1},"later":{"id":"late-id"}})");
    EXPECT_EQ(r.requestId, "late-id");
    EXPECT_EQ(r.sessionId, "late-id");
}

TEST(HeartbeatReplyTest, RejectionKeepsOnlyErrorAndPeriod) {
    const auto r = ParseHeartbeatReply(
        503, R"({"error":"maintenance","nextHeartbeatSeconds":-4,"remoteSession":{"id":"s"}})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "maintenance");
    EXPECT_EQ(r.nextHeartbeatSeconds, 3);
    EXPECT_EQ(r.sessionId, "");
    EXPECT_EQ(ParseHeartbeatReply(200, R"({"nextHeartbeatSeconds":600})").nextHeartbeatSeconds, 60);
}

struct CutCase {
    std::string text;
    std::size_t maxBytes;
    std::string kept;
};

class CutUtf8Test : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutUtf8Test, NeverEndsInsideACharacter) {
    EXPECT_EQ(CutUtf8(GetParam().text, GetParam().maxBytes), GetParam().kept) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutUtf8Test,
    ::testing::Values(CutCase{"abc", 3, "abc"}, CutCase{"abcd", 3, "abc"}, CutCase{"", 0, ""},
                      CutCase{"abc", 0, ""},
                      // 王 is three bytes, é two, 😀 four.
                      CutCase{"王王", 5, "王"}, CutCase{"王王", 4, "王"}, CutCase{"王王", 3, "王"},
                      CutCase{"王王", 2, ""}, CutCase{"aé", 2, "a"}, CutCase{"a😀b", 4, "a"},
                      CutCase{"a😀b", 5, "a😀"},
                      // Bytes that continue nothing are cut where they stand.
                      CutCase{"ab\x80\x80\x80\x80\x80", 5, "ab\x80\x80\x80"}));

// A pending request of over 4 KB of text: each text is cut to its bound at a
// character boundary, and the status reply still fits the tray's 4095 bytes.
TEST(HeartbeatReplyTest, LongCentreTextsAreCutToTheirBounds) {
    std::string technician, problem, product;
    for (int i = 0; i < 400; ++i) technician += "王";
    for (int i = 0; i < 1000; ++i) problem += "打印机";
    for (int i = 0; i < 300; ++i) product += "网";
    const auto r = ParseHeartbeatReply(200, "{\"remoteRequest\":{\"id\":\"rq-1\",\"technicianName\":\"" + technician +
                                                "\",\"problemDescription\":\"" + problem +
                                                "\",\"expiresAt\":\"" + std::string(100, '9') +
                                                "\"},\"branding\":{\"productName\":\"" + product + "\"}}");
    EXPECT_EQ(r.requestId, "rq-1");
    EXPECT_EQ(r.technicianName, technician.substr(0, 96));                // 32 characters
    EXPECT_EQ(r.problemDescription, problem.substr(0, 510));              // 170 characters
    EXPECT_EQ(r.productName, product.substr(0, 63));                      // 21 characters
    EXPECT_EQ(r.expiresAt, std::string(64, '9'));

    StatusSnapshot s;
    s.remoteActive = true;
    s.launchedSessionId = s.announcedSessionId = "sess-1";
    s.pendingRequestId = r.requestId;
    s.pendingTechnicianName = r.technicianName;
    s.pendingProblemDescription = r.problemDescription;
    s.pendingExpiresAt = r.expiresAt;
    s.brandingProductName = r.productName;
    const std::string reply = StatusJsonText(s);
    EXPECT_LE(reply.size(), kMaxStatusReplyBytes);
    EXPECT_NE(reply.find("\"remoteActive\":true,"), std::string::npos);
    EXPECT_NE(reply.find("\"pendingProblemDescription\":\"" + r.problemDescription + "\","), std::string::npos);
}

TEST(HeartbeatReplyTest, ARequestWhoseIdIsTooLongIsNotTaken) {
    const auto reply = [](const std::string& id) {
        return ParseHeartbeatReply(200, "{\"remoteRequest\":{\"id\":\"" + id +
                                            "\",\"technicianName\":\"t\",\"problemDescription\":\"p\"}}");
    };
    EXPECT_EQ(reply(std::string(128, 'r')).requestId, std::string(128, 'r'));
    const auto refused = reply(std::string(129, 'r'));
    EXPECT_EQ(refused.requestId, "");
    EXPECT_EQ(refused.technicianName, "");
    EXPECT_EQ(refused.problemDescription, "");
}

// Every text at once, far over its bound and made only of characters that
// take two bytes when escaped: the reply still fits, keys in their order.
TEST(StatusReplyTest, FitsTheTraysLimitWhateverTheTexts) {
    for (const char fill : {'"', '\\', 'x'}) {
        const std::string huge(5000, fill);
        StatusSnapshot s;
        s.announcedSessionId = s.launchedSessionId = s.storeCode = s.machineNo = s.nodeRole = huge;
        s.centerError = s.pendingTechnicianName = s.pendingProblemDescription = s.pendingExpiresAt = huge;
        s.brandingProductName = huge;
        s.pendingRequestId = std::string(kMaxRequestIdBytes, fill);
        s.brandingLogoPath = std::string(kMaxStatusLogoPathBytes, fill);
        s.brandingLogoVersion = INT64_MIN;
        s.heartbeatOnline = false;
        s.cashier = true;
        const std::string reply = StatusJsonText(s);
        EXPECT_LE(reply.size(), kMaxStatusReplyBytes) << fill;
        EXPECT_EQ(reply.rfind("\"brandingLogoVersion\":-9223372036854775808}"),
                  reply.size() - std::string_view("\"brandingLogoVersion\":-9223372036854775808}").size());
        // Paths and ids that do not fit are left out, never cut.
        s.pendingRequestId = huge;
        s.brandingLogoPath = huge;
        const std::string without = StatusJsonText(s);
        EXPECT_NE(without.find("\"pendingRemoteRequestId\":\"\","), std::string::npos);
        EXPECT_NE(without.find("\"brandingLogoPath\":\"\","), std::string::npos);
    }
}

// A centre error of any length in a decision or STOP_REMOTE reply: the reply
// keeps its shape, fits the tray's limit, and the error is cut as the
// status texts are.
TEST(ControlReplyTest, ACentreErrorIsCutToItsBound) {
    std::string chinese;
    for (int i = 0; i < 3000; ++i) chinese += "请";
    const struct {
        const char* name;
        std::string error;
        std::string kept;
    } cases[] = {
        {"short", "会话已结束", "会话已结束"},
        {"at the bound", std::string(kMaxReplyCenterErrorBytes, 'e'), std::string(kMaxReplyCenterErrorBytes, 'e')},
        {"one past it", std::string(kMaxReplyCenterErrorBytes + 1, 'e'), std::string(kMaxReplyCenterErrorBytes, 'e')},
        {"long, three bytes a character", chinese, chinese.substr(0, 255)},
        {"long, escaped", std::string(20000, '"'), std::string(kMaxReplyCenterErrorBytes, '"')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string decision = DecisionReplyText({false, c.error});
        const std::string stop = StopRemoteReplyText({false, c.error});
        const std::string quoted = ExceptionReply(c.kept).substr(9);  // past {"error":
        EXPECT_EQ(decision, "{\"ok\":false,\"error\":" + quoted);
        EXPECT_EQ(stop, "{\"ok\":false,\"localStopped\":true,\"error\":" + quoted);
        EXPECT_LE(decision.size(), kMaxStatusReplyBytes);
        EXPECT_LE(stop.size(), kMaxStatusReplyBytes);
    }
    EXPECT_EQ(DecisionReplyText({true, {}}), "{\"ok\":true}");
    EXPECT_EQ(StopRemoteReplyText({true, {}}), "{\"ok\":true,\"remoteActive\":false}");
}

// Each step: the error of a failed wait for a client (0: a client came) and
// what the pipe thread is told to do.
struct ConnectStep {
    std::uint32_t error;
    bool logError, replace, logReplace;
};

TEST(PipeConnectTest, AnInstanceThatKeepsFailingIsLoggedAndReplaced) {
    const std::vector<ConnectStep> steps = {
        {5, true, false, false},   {5, false, false, false}, {5, false, true, true},    // replaced
        {5, false, false, false},  {5, false, false, false}, {5, false, true, false},   // again, not logged again
        {6, true, false, false},   {0, false, false, false},                            // a client ends the run
        {6, true, false, false},   {5, true, false, false},  {6, true, true, true},
        {0, false, false, false},  {7, true, false, false},  {0, false, false, false},
        {7, true, false, false},   {7, false, false, false}, {0, false, false, false},  // never three in a row
        {7, true, false, false},
    };
    PipeConnectFailures failures;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].error == 0) {
            failures.ClientCame();
            continue;
        }
        const auto step = failures.Failed(steps[i].error);
        EXPECT_EQ(step.logError, steps[i].logError) << "step " << i;
        EXPECT_EQ(step.replace, steps[i].replace) << "step " << i;
        EXPECT_EQ(step.logReplace, steps[i].logReplace) << "step " << i;
    }
}

TEST(FnvTest, KnownValues) {
    EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
}

}  // namespace
}  // namespace corvel
