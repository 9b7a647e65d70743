// Reading the central service's replies: the balanced scan must cut payloads
// out byte for byte whatever they hold, and bad entries must drop quietly.
#include <gtest/gtest.h>

#include <string>

#include "core/signal_text.h"

namespace corvel::remote {
namespace {

TEST(BalancedScanTest, FindsTheMatchingCloseOrFails) {
    struct Case {
        const char* text;
        std::size_t start;
        std::optional<std::size_t> end;
    };
    const Case cases[] = {
        {"{}", 0, 2},
        {"x{\"a\":{\"b\":1}}y", 1, 14},
        {"{\"s\":\"}\"}", 0, 9},                 // a closing brace inside a string
        {"{\"s\":\"\\\"}\"}", 0, 11},            // an escaped quote keeps the string open
        {"{\"s\":\"\\\\\"}", 0, 10},             // a string ending in an escaped backslash
        {"[{\"a\":\"]\"},[1]]", 0, 15},
        {"[{]", 0, 3},                            // braces are passed over in an array scan
        {"{\"a\":[}", 0, 7},
        {"{\"a\":1", 0, std::nullopt},            // truncated
        {"{\"s\":\"}", 0, std::nullopt},          // truncated inside a string
        {"x", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(BalancedSpanEnd(c.text, c.start), c.end) << c.text;
}

TEST(SplitJsonArrayTest, ReturnsObjectElementsOnly) {
    struct Case {
        const char* text;
        std::vector<std::string> elements;
    };
    const Case cases[] = {
        {"[]", {}},
        {"[{}]", {"{}"}},
        {"[1,\"x\",{\"a\":1}, {\"b\":\"}\"}]", {"{\"a\":1}", "{\"b\":\"}\"}"}},
        {"[{\"a\":1},{\"b\":2", {"{\"a\":1}"}},   // the unterminated element is dropped
        {"{\"a\":1}", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (auto e : SplitJsonArray(c.text)) got.emplace_back(e);
        EXPECT_EQ(got, c.elements) << c.text;
    }
}

TEST(SignalBatchTest, KeepsPayloadsByteForByteInReplyOrder) {
    const std::string offer =
        "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\na=x:{\\\"y\\\"}\\r\\n\",\"nested\":{\"a\":[{\"b\":\"}]\"}]}}";
    const std::string body = "{\"signals\":[{\"id\":7,\"kind\":\"OFFER\",\"payload\":" + offer +
                             "},{\"id\":3, \"kind\":\"ICE\", \"payload\": {\"candidate\":\"c\"}}],\"more\":1}";
    const auto signals = ParseSignalBatch(body);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].id, 7);
    EXPECT_EQ(signals[0].kind, "OFFER");
    EXPECT_EQ(signals[0].payload, offer);
    EXPECT_EQ(signals[1].id, 3);
    EXPECT_EQ(signals[1].payload, "{\"candidate\":\"c\"}");
}

TEST(SignalBatchTest, DropsUnreadableElementsAndBatches) {
    struct Case {
        const char* what;
        std::string body;
        std::size_t kept;
    };
    const Case cases[] = {
        {"id 0", R"({"signals":[{"id":0,"kind":"ICE","payload":{}}]})", 0},
        {"negative id", R"({"signals":[{"id":-4,"kind":"ICE","payload":{}}]})", 0},
        {"quoted id", R"({"signals":[{"id":"4","kind":"ICE","payload":{}}]})", 0},
        {"id out of range", R"({"signals":[{"id":9223372036854775808,"kind":"ICE","payload":{}}]})", 0},
        {"no kind", R"({"signals":[{"id":4,"payload":{}}]})", 0},
        {"empty kind", R"({"signals":[{"id":4,"kind":"","payload":{}}]})", 0},
        {"string payload", R"({"signals":[{"id":4,"kind":"ICE","payload":"{}"}]})", 0},
        {"array payload", R"({"signals":[{"id":4,"kind":"ICE","payload":[{}]}]})", 0},
        {"truncated payload", R"({"signals":[{"id":4,"kind":"ICE","payload":{"a":1]})", 0},
        {"no signals key", R"({"other":[]})", 0},
        {"signals not an array", R"({"signals":{"id":4}})", 0},
        {"unterminated array", R"({"signals":[{"id":4,"kind":"ICE","payload":{}})", 0},
        {"value at the end", R"({"signals":)", 0},
        {"good between bad", R"({"signals":[{"id":0},{"id":5,"kind":"ICE","payload":{}},7]})", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseSignalBatch(c.body).size(), c.kept) << c.what;
}

TEST(SignalBatchTest, KeysAreFoundInsideThePayloadFirst) {
    // The element's keys are searched across the whole element text.
    const auto signals =
        ParseSignalBatch(R"({"signals":[{"payload":{"id":9,"kind":"X"},"id":4,"kind":"ICE"}]})");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].id, 9);
    EXPECT_EQ(signals[0].kind, "X");
}

TEST(SignalBatchTest, AHugeBatchYieldsTheCapAndTheRestComesLater) {
    std::string body = "{\"signals\":[";
    for (std::size_t i = 1; i <= kMaxSignalsPerBatch + 5; ++i) {
        body += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"kind\":\"ICE\",\"payload\":{}}";
    }
    body += "]}";
    const auto signals = ParseSignalBatch(body);
    ASSERT_EQ(signals.size(), kMaxSignalsPerBatch);
    EXPECT_EQ(signals.back().id, static_cast<std::int64_t>(kMaxSignalsPerBatch));
}

TEST(IceServersTest, ReadsEntriesInOrder) {
    const auto servers = ParseIceServers(
        R"({"sessionToken":"t","iceServers":[)"
        R"({"urls":["stun:a.example:3478","turn:b.example?transport=tcp"],"username":"u","credential":"p"},)"
        R"({"urls":"stun:plain.example"},)"
        R"({"urls":[]},)"
        R"({"urls":[5,"turns:c.example\/x",null,"\u0041"]},)"
        R"({"urls":["stun:\"q]\""]}]})");
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].urls, (std::vector<std::string>{"stun:a.example:3478", "turn:b.example?transport=tcp"}));
    EXPECT_EQ(servers[0].username, "u");
    EXPECT_EQ(servers[0].credential, "p");
    EXPECT_EQ(servers[1].urls, (std::vector<std::string>{"turns:c.example/x", "A"}));
    EXPECT_EQ(servers[1].username, "");
    EXPECT_EQ(servers[1].credential, "");
    EXPECT_EQ(servers[2].urls, (std::vector<std::string>{"stun:\"q]\""}));
}

TEST(IceServersTest, MissingOrBrokenListsGiveNothing) {
    for (const char* body : {"{}", R"({"iceServers":{}})", R"({"iceServers":[{"urls":["a"]})", R"({"iceServers":)"}) {
        EXPECT_TRUE(ParseIceServers(body).empty()) << body;
    }
}

TEST(SignalingTextTest, BodiesAreByteExact) {
    EXPECT_EQ(JoinRequestBody("S1-07-PC\"7"), R"({"deviceId":"S1-07-PC\"7"})");
    EXPECT_EQ(SignalBody("ICE_COMPLETE", "{}"), R"({"kind":"ICE_COMPLETE","payload":{}})");
    EXPECT_EQ(ConnectionStateBody("FAILED", "TURN", "TLS", "连接\n失败"),
              "{\"state\":\"FAILED\",\"connectionType\":\"TURN\",\"transportProtocol\":\"TLS\",\"error\":\"连接\\n失败\"}");
}

TEST(SignalingTextTest, CredentialHeaderRule) {
    EXPECT_TRUE(IsAuthorizationCredential(L"Device abc"));
    EXPECT_TRUE(IsAuthorizationCredential(L"Client abc"));
    for (const wchar_t* key : {L"device abc", L"Device", L"Deviceabc", L"CLIENT x", L"key", L""}) {
        EXPECT_FALSE(IsAuthorizationCredential(key));
    }
}

TEST(SignalingTextTest, RefusalTexts) {
    struct Case {
        std::uint32_t status;
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {401, R"({"error":"设备未授权"})", "设备未授权"},
        {400, R"({"error":""})", ""},
        {503, "", "remote signaling HTTP 503"},
        {500, R"({"error":5})", "remote signaling HTTP 500"},
        {0, "", "remote signaling request failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(SignalingRefusalText(c.status, c.body), c.text) << c.status;
}

TEST(SignalingTextTest, AfterIdAndTokens) {
    EXPECT_EQ(AfterIdText(0), "0");
    EXPECT_EQ(AfterIdText(-3), "0");
    EXPECT_EQ(AfterIdText(41), "41");
    EXPECT_TRUE(IsUsableSessionToken("tok-1.abc_XYZ=="));
    EXPECT_TRUE(IsUsableSessionToken(std::string(kMaxSessionTokenBytes, 'a')));
    for (const std::string& bad : {std::string(""), std::string("a\r\nX-Evil: 1"), std::string("a\tb"),
                                   std::string("a\x7f"), std::string(kMaxSessionTokenBytes + 1, 'a')}) {
        EXPECT_FALSE(IsUsableSessionToken(bad)) << bad;
    }
}

TEST(SignalingTextTest, ReportWordsOfUnknownValues) {
    EXPECT_STREQ(TransportStateWord(static_cast<TransportState>(7)), "FAILED");
    EXPECT_STREQ(TransportStateWord(TransportState::CONNECTING), "CONNECTING");
    EXPECT_STREQ(ConnectionTypeWord(static_cast<TransportConnectionType>(3)), "UNKNOWN");
    EXPECT_STREQ(TransportProtocolName(TransportProtocolType::TLS), "TLS");
    EXPECT_STREQ(TransportProtocolName(static_cast<TransportProtocolType>(-1)), "UNKNOWN");
}

}  // namespace
}  // namespace corvel::remote
