// Windows-free rules of the agent: the configuration record and the parts
// of the heartbeat reply that black-box runs reach only slowly.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "core/agent_config.h"
#include "core/agent_text.h"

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

TEST(FnvTest, KnownValues) {
    EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
}

}  // namespace
}  // namespace corvel
