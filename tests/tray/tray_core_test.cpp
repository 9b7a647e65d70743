// The tray's Windows-free rules: reading the agent's reply, the command
// line, which ids are prompted, the texts by role and state, the portal
// code, the stop and decision replies, and the layout arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tray_layout.h"
#include "core/tray_status.h"
#include "core/tray_texts.h"

namespace corvel::tray {
namespace {

// UTF-8 to wide without the system: enough for the texts of these tests.
std::wstring Decode(std::string_view bytes) {
    std::wstring out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (int k = 1; k < len && i + k < bytes.size(); ++k) c = (c << 6) | (bytes[i + k] & 0x3F);
        out += static_cast<wchar_t>(c);
        i += len;
    }
    return out;
}

TrayStatus Read(std::string_view reply, std::wstring_view role = L"CLIENT") {
    TrayStatus s;
    ApplyStatusReply(s, reply, role, Decode);
    return s;
}

constexpr char kFullReply[] =
    R"({"service":"RUNNING","heartbeat":"ONLINE","remoteActive":true,"remoteAuthorized":true,)"
    R"("announcedRemoteSessionId":"s1","remoteSessionId":"s1","storeCode":"S01","machineNo":"12",)"
    R"("nodeRole":"CLIENT","deviceKind":"CASHIER","centerError":"","preauthorizedRemote":false,)"
    R"("pendingRemoteRequestId":"rq-1","pendingTechnicianName":"赵工","pendingProblemDescription":"网络慢",)"
    R"("pendingExpiresAt":"2026-12-21T23:00:00Z","brandingProductName":"网咖卫士",)"
    R"("brandingLogoPath":"C:\\ProgramData\\Corvel\\Branding\\brand-7-v3.image","brandingLogoVersion":3})";

TEST(StatusReply, FillsEveryFieldFromTheAgentsReply) {
    const TrayStatus s = Read(kFullReply);
    EXPECT_EQ(s.connectionState, 2);
    EXPECT_EQ(s.storeCode, L"S01");
    EXPECT_EQ(s.machineNo, L"12");
    EXPECT_EQ(s.nodeRole, L"CLIENT");
    EXPECT_TRUE(s.isCashier);
    EXPECT_TRUE(s.remoteActive);
    EXPECT_FALSE(s.preauthorizedRemote);
    EXPECT_EQ(s.pendingRemoteRequestId, L"rq-1");
    EXPECT_EQ(s.pendingTechnicianName, L"赵工");
    EXPECT_EQ(s.pendingProblemDescription, L"网络慢");
    EXPECT_EQ(s.pendingExpiresAt, L"2026-12-21T23:00:00Z");
    EXPECT_EQ(s.brandingProductName, L"网咖卫士");
    EXPECT_EQ(s.brandingLogoPath, L"C:\\ProgramData\\Corvel\\Branding\\brand-7-v3.image");
    EXPECT_EQ(s.brandingLogoVersion, 3);
}

struct StateCase {
    const char* reply;
    int state;
};
class ConnectionState : public ::testing::TestWithParam<StateCase> {};
TEST_P(ConnectionState, FollowsTheHeartbeatValue) { EXPECT_EQ(Read(GetParam().reply).connectionState, GetParam().state); }
INSTANTIATE_TEST_SUITE_P(Replies, ConnectionState,
                         ::testing::Values(StateCase{R"({"heartbeat":"ONLINE"})", 2},
                                           StateCase{R"({"heartbeat":"online"})", 1},
                                           StateCase{R"({"heartbeat":"OFFLINE"})", 1},
                                           StateCase{R"({"heartbeat":true})", 1},
                                           StateCase{R"({"error":"本机未授权收银机入口"})", 1},
                                           StateCase{"x", 1}, StateCase{"", 0}));

TEST(StatusReply, AnErrorObjectGivesTheDefaults) {
    TrayStatus s = Read(kFullReply);
    ApplyStatusReply(s, R"({"error":"本机未授权收银机入口"})", L"CLIENT", Decode);
    EXPECT_EQ(s.connectionState, 1);
    EXPECT_EQ(s.nodeRole, L"CLIENT");
    EXPECT_FALSE(s.isCashier);
    EXPECT_FALSE(s.remoteActive);
    EXPECT_EQ(s.pendingRemoteRequestId, L"");
    EXPECT_EQ(s.brandingProductName, L"Corvel");
    EXPECT_EQ(s.brandingLogoVersion, 0);
}

TEST(StatusReply, NoReplyResetsButKeepsTheCashierFlagAndTakesTheInstanceRole) {
    TrayStatus s = Read(kFullReply);
    s.lastUpdateText = L"最后更新 20:00:00";
    ApplyStatusReply(s, "", L"SERVER", Decode);
    EXPECT_EQ(s.connectionState, 0);
    EXPECT_EQ(s.nodeRole, L"SERVER");
    EXPECT_TRUE(s.isCashier);
    EXPECT_FALSE(s.remoteActive);
    for (const std::wstring* field : {&s.storeCode, &s.machineNo, &s.centerError, &s.pendingRemoteRequestId,
                                      &s.pendingTechnicianName, &s.pendingProblemDescription, &s.pendingExpiresAt,
                                      &s.brandingLogoPath}) {
        EXPECT_EQ(*field, L"");
    }
    EXPECT_EQ(s.brandingProductName, L"Corvel");
    EXPECT_EQ(s.brandingLogoVersion, 0);
    EXPECT_EQ(s.lastUpdateText, L"最后更新 20:00:00");  // set by the poll, not by the reading
}

// Centre texts (names, problems, errors) are string values: nothing inside
// them may be read as one of the agent's keys.
TEST(StatusReply, TextInsideAValueNeverPosesAsAKey) {
    const std::string reply =
        R"({"heartbeat":"OFFLINE","nodeRole":"CLIENT","centerError":"heartbeat","pendingRemoteRequestId":"r",)"
        R"("pendingTechnicianName":"brandingLogoPath","pendingProblemDescription":"\\\\host\\share\\x",)"
        R"("brandingProductName":"P \"heartbeat\":\"ONLINE\"","brandingLogoPath":"","brandingLogoVersion":0})";
    const TrayStatus s = Read(reply);
    EXPECT_EQ(s.brandingLogoPath, L"");
    EXPECT_EQ(s.connectionState, 1);
    EXPECT_EQ(s.pendingTechnicianName, L"brandingLogoPath");
    EXPECT_EQ(s.pendingProblemDescription, L"\\\\host\\share\\x");
    EXPECT_EQ(s.brandingProductName, L"P \"heartbeat\":\"ONLINE\"");
}

TEST(StatusReply, KeysAfterWhiteSpaceAndOfOtherTypesGiveTheirDefaults) {
    const TrayStatus s = Read("{ \"heartbeat\" : \"ONLINE\",\n\"storeCode\":12,\"remoteActive\":\"true\"}");
    EXPECT_EQ(s.connectionState, 2);
    EXPECT_EQ(s.storeCode, L"");
    EXPECT_FALSE(s.remoteActive);
}

struct LogoCase {
    const wchar_t* path;
    bool accepted;
};
class LogoPath : public ::testing::TestWithParam<LogoCase> {};
TEST_P(LogoPath, OnlyFilesOfTheBrandingFolder) {
    EXPECT_EQ(IsAcceptedLogoPath(GetParam().path, L"C:\\ProgramData"), GetParam().accepted) << GetParam().path;
}
INSTANTIATE_TEST_SUITE_P(
    Paths, LogoPath,
    ::testing::Values(LogoCase{L"C:\\ProgramData\\Corvel\\Branding\\brand-7-v3.image", true},
                      LogoCase{L"c:\\programdata\\corvel\\branding\\brand-7-v3.image", true},
                      LogoCase{L"C:\\ProgramData\\Corvel\\Branding\\", false},
                      LogoCase{L"C:\\ProgramData\\Corvel\\Branding\\..\\..\\x.png", false},
                      LogoCase{L"C:\\ProgramData\\Corvel\\Branding\\a\\..\\b.png", false},
                      LogoCase{L"C:\\ProgramData\\Corvel\\Branding\\a.png:stream", false},
                      LogoCase{L"C:\\ProgramData\\Corvel\\Branding\\a/../../b.png", false},
                      LogoCase{L"C:\\ProgramData\\Corvel\\Brandingx\\a.png", false},
                      LogoCase{L"\\\\host\\share\\Corvel\\Branding\\a.png", false},
                      LogoCase{L"\\\\?\\C:\\ProgramData\\Corvel\\Branding\\a.png", false},
                      LogoCase{L"\\\\.\\C:\\ProgramData\\Corvel\\Branding\\a.png", false},
                      LogoCase{L"D:\\ProgramData\\Corvel\\Branding\\a.png", false}, LogoCase{L"", false}));

struct ArgumentsCase {
    std::vector<std::wstring> args;
    bool startup;
    const wchar_t* role;
    const char* pipe;
    bool cashier;
};
class Arguments : public ::testing::TestWithParam<ArgumentsCase> {};
TEST_P(Arguments, SelectRolePipeAndStart) {
    TrayOptions options;
    TrayStatus status;
    ApplyTrayArguments(GetParam().args, options, status);
    EXPECT_EQ(options.startup, GetParam().startup);
    EXPECT_EQ(options.instanceRole, GetParam().role);
    EXPECT_EQ(options.controlPipeName, GetParam().pipe);
    EXPECT_EQ(status.nodeRole, GetParam().role);
    EXPECT_EQ(status.isCashier, GetParam().cashier);
}
constexpr char kClientPipe[] = "\\\\.\\pipe\\Corvel.Control";
constexpr char kServerPipe[] = "\\\\.\\pipe\\Corvel.Server.Control";
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Arguments,
    ::testing::Values(ArgumentsCase{{}, false, L"CLIENT", kClientPipe, false},
                      ArgumentsCase{{L"--STARTUP", L"--Cashier"}, true, L"CLIENT", kClientPipe, true},
                      ArgumentsCase{{L"--instance", L"sErVeR"}, false, L"SERVER", kServerPipe, false},
                      ArgumentsCase{{L"--INSTANCE", L"server", L"--startup"}, true, L"SERVER", kServerPipe, false},
                      ArgumentsCase{{L"--instance", L"cashier"}, false, L"CLIENT", kClientPipe, false},
                      ArgumentsCase{{L"--instance", L"--startup"}, false, L"CLIENT", kClientPipe, false},
                      ArgumentsCase{{L"--startup", L"--instance"}, true, L"CLIENT", kClientPipe, false},
                      ArgumentsCase{{L"server", L"-startup", L"startup"}, false, L"CLIENT", kClientPipe, false}));

TEST(LastUpdate, IsUtcPlusEightWhateverTheDay) {
    EXPECT_EQ(LastUpdateText(12, 0, 0), L"最后更新 20:00:00");
    EXPECT_EQ(LastUpdateText(16, 5, 9), L"最后更新 00:05:09");
    EXPECT_EQ(LastUpdateText(23, 59, 59), L"最后更新 07:59:59");
}

TEST(Consent, EachIdIsPromptedOnceAndAgainAfterAFailedSubmission) {
    ConsentTracker t;
    EXPECT_FALSE(t.ShouldPrompt(L"", false, false));
    EXPECT_TRUE(t.ShouldPrompt(L"a", false, false));
    for (int poll = 0; poll < 20; ++poll) EXPECT_FALSE(t.ShouldPrompt(L"a", false, false));
    EXPECT_FALSE(t.ShouldPrompt(L"", false, false));  // the id is remembered after the request is gone
    EXPECT_FALSE(t.ShouldPrompt(L"a", false, false));
    EXPECT_TRUE(t.ShouldPrompt(L"b", false, false));
    t.SubmissionFailed(L"b", true);
    EXPECT_FALSE(t.WasRefused(L"b"));
    EXPECT_TRUE(t.ShouldPrompt(L"b", false, false));
}

TEST(Consent, AServerInstanceOrRoleNeverPrompts) {
    ConsentTracker t;
    EXPECT_FALSE(t.ShouldPrompt(L"a", true, false));   // a SERVER tray whose reply lacks the role
    EXPECT_FALSE(t.ShouldPrompt(L"a", false, true));
    EXPECT_TRUE(t.ShouldPrompt(L"a", false, false));
}

// The prompt message can be posted by any program: a prompt opens only for
// the id the tracker asked for, once, while that id is pending.
TEST(Consent, APromptOpensOnlyOnceForTheIdThatWasAskedFor) {
    ConsentTracker t;
    EXPECT_FALSE(t.TakePrompt(L"a", false, false));   // nothing asked for yet
    ASSERT_TRUE(t.ShouldPrompt(L"a", false, false));
    EXPECT_FALSE(t.TakePrompt(L"", false, false));
    EXPECT_FALSE(t.TakePrompt(L"other", false, false));
    EXPECT_FALSE(t.TakePrompt(L"a", true, false));    // a SERVER instance or role never shows one
    EXPECT_FALSE(t.TakePrompt(L"a", false, true));
    EXPECT_TRUE(t.TakePrompt(L"a", false, false));
    EXPECT_FALSE(t.TakePrompt(L"a", false, false));   // a second message for the same request
    // A newer id asked for before the prompt opened replaces the older one.
    ASSERT_TRUE(t.ShouldPrompt(L"b", false, false));
    ASSERT_TRUE(t.ShouldPrompt(L"c", false, false));
    EXPECT_FALSE(t.TakePrompt(L"b", false, false));
    EXPECT_TRUE(t.TakePrompt(L"c", false, false));
    // After a failed submission the id is asked for, and may open, again.
    t.SubmissionFailed(L"c", true);
    EXPECT_FALSE(t.TakePrompt(L"c", false, false));
    ASSERT_TRUE(t.ShouldPrompt(L"c", false, false));
    EXPECT_TRUE(t.TakePrompt(L"c", false, false));
    // A request asked for while an older one's answer was on its way is not
    // asked for twice when that answer fails.
    ASSERT_TRUE(t.ShouldPrompt(L"d", false, false));
    EXPECT_TRUE(t.TakePrompt(L"d", false, false));
    t.SubmissionFailed(L"c", true);
    EXPECT_FALSE(t.ShouldPrompt(L"d", false, false));
    EXPECT_FALSE(t.TakePrompt(L"d", false, false));
}

TEST(Consent, AnIdWhoseRejectionFailedIsRememberedAsRefused) {
    ConsentTracker t;
    ASSERT_TRUE(t.ShouldPrompt(L"r", false, false));
    t.SubmissionFailed(L"r", false);
    EXPECT_TRUE(t.WasRefused(L"r"));
    EXPECT_TRUE(t.ShouldPrompt(L"r", false, false));  // asked again, but without the countdown
    EXPECT_TRUE(t.WasRefused(L"r"));
    EXPECT_FALSE(t.WasRefused(L"other"));
}

TEST(PromptText, ProblemIsCutAfterEightyUnitsNeverInsideACharacter) {
    const std::wstring eighty(80, L'题');
    EXPECT_EQ(PromptProblem(eighty), eighty);
    EXPECT_EQ(PromptProblem(eighty + L"x"), eighty + L"……");
    EXPECT_EQ(PromptProblem(L""), L"处理当前工单");
    // 79 units and a character of two units: the character does not fit.
    std::wstring wide(79, L'a');
    if (sizeof(wchar_t) == 2) {
        wide += static_cast<wchar_t>(0xD83D);
        wide += static_cast<wchar_t>(0xDE00);
    } else {
        wide += static_cast<wchar_t>(0x1F600);
    }
    EXPECT_EQ(PromptProblem(wide), std::wstring(79, L'a') + L"……");
}

TEST(PromptText, CentreTextLosesControlAndDirectionCharacters) {
    EXPECT_EQ(CleanCentreText(L"赵\u202E工\r\n\t\u2066x\u200F\u0085"), L"赵工x");
    EXPECT_EQ(PromptTechnician(L"\u202E\u202C"), L"平台技术员");
    EXPECT_EQ(PromptTechnician(L"李工"), L"李工");
    if (sizeof(wchar_t) == 2) {
        const std::wstring lone{L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDC00)};
        EXPECT_EQ(CleanCentreText(lone), L"ab");
    }
}

TEST(PromptText, ClientAndCashierBoxes) {
    EXPECT_EQ(ConsentCaption(true), L"收银机远程 · 需要您明确同意");
    EXPECT_EQ(ConsentCaption(false), L"远程协助授权");
    EXPECT_EQ(ConsentText(false, L"赵工", L"网络慢"),
              L"赵工请求远程操作本机。\n\n工单问题：网络慢\n\n允许后，技术员可以查看桌面并操作鼠标键盘，远程期间可随时终止。"
              L"\n\n操作说明：\n点击“是”立即同意\n点击“否”立即拒绝\n5秒内无操作将自动同意");
    EXPECT_EQ(ConsentText(false, L"赵工", L"网络慢", false).find(L"自动同意"), std::wstring::npos);
    EXPECT_EQ(ConsentText(true, L"赵工", L"网络慢"),
              L"赵工申请远程操作此收银机。\r\n\r\n工单：网络慢\r\n\r\n同意后可查看屏幕、操作键盘鼠标。请先遮蔽收银、支付及会员资料。"
              L"\r\n\r\n必须点击“是”才会连接，不操作不会自动同意；可随时点击“立即终止远程”。");
    EXPECT_EQ(CountdownTitle(5), L"远程协助授权 · 5秒后自动同意");
}

struct ReplyCase {
    const char* reply;
    StopOutcome stop;
    bool decision;
};
class CommandReplies : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(CommandReplies, OnlyTheAgentsSuccessFormsCount) {
    EXPECT_EQ(JudgeStopReply(GetParam().reply), GetParam().stop) << GetParam().reply;
    EXPECT_EQ(DecisionAccepted(GetParam().reply), GetParam().decision) << GetParam().reply;
}
INSTANTIATE_TEST_SUITE_P(
    Replies, CommandReplies,
    ::testing::Values(
        ReplyCase{R"({"ok":true,"remoteActive":false})", StopOutcome::Stopped, true},
        ReplyCase{R"({"ok":false,"localStopped":true,"error":"remote session is no longer active"})",
                  StopOutcome::Stopped, false},
        ReplyCase{R"({"ok":true})", StopOutcome::Stopped, true},
        ReplyCase{R"({"ok":false,"error":"unsupported command"})", StopOutcome::NotStopped, false},
        ReplyCase{R"({"ok":false,"error":"read failed"})", StopOutcome::NotStopped, false},
        ReplyCase{R"({"error":"WinHttpSendRequest failed"})", StopOutcome::NotStopped, false},
        ReplyCase{"garbage", StopOutcome::NotStopped, false}, ReplyCase{"", StopOutcome::NoAnswer, false}));

TEST(Replies, ErrorTextIsTakenFromTheReply) {
    EXPECT_EQ(ReplyError(R"({"ok":false,"error":"remote request is no longer pending"})"),
              "remote request is no longer pending");
    EXPECT_EQ(ReplyError(R"({"ok":false})"), "");
    EXPECT_EQ(ReplyError(""), "");
}

struct CodeCase {
    std::string code;
    bool valid;
};
class PortalCode : public ::testing::TestWithParam<CodeCase> {};
TEST_P(PortalCode, LengthAndCharacters) { EXPECT_EQ(IsValidPortalCode(GetParam().code), GetParam().valid) << GetParam().code; }
INSTANTIATE_TEST_SUITE_P(Codes, PortalCode,
                         ::testing::Values(CodeCase{std::string(32, 'a'), true}, CodeCase{std::string(128, 'Z'), true},
                                           CodeCase{std::string(31, 'a'), false},
                                           CodeCase{std::string(129, 'a'), false},
                                           CodeCase{"Az09_-" + std::string(34, 'x'), true},
                                           CodeCase{std::string(39, 'a') + "+", false},
                                           CodeCase{std::string(39, 'a') + "=", false},
                                           CodeCase{std::string(39, 'a') + "#", false},
                                           CodeCase{std::string(39, 'a') + "\xC3\xA9", false},
                                           CodeCase{std::string(39, 'a') + " ", false}, CodeCase{"", false}));

struct BaseCase {
    const wchar_t* setting;
    const wchar_t* base;
};
class PortalBase : public ::testing::TestWithParam<BaseCase> {};
TEST_P(PortalBase, OnlyAbsoluteHttpsAddresses) { EXPECT_EQ(PortalBaseFromSetting(GetParam().setting), GetParam().base); }
INSTANTIATE_TEST_SUITE_P(
    Settings, PortalBase,
    ::testing::Values(BaseCase{L"https://portal.test/assist", L"https://portal.test/assist"},
                      BaseCase{L"https://portal.test/assist//", L"https://portal.test/assist"},
                      BaseCase{L"", kDefaultPortalBase.data()},
                      BaseCase{L"http://portal.test/assist", kDefaultPortalBase.data()},
                      BaseCase{L"https://", kDefaultPortalBase.data()},
                      BaseCase{L"https:///x", kDefaultPortalBase.data()},
                      BaseCase{L"https://portal.test/a?b=1", kDefaultPortalBase.data()},
                      BaseCase{L"https://portal.test/a#b", kDefaultPortalBase.data()},
                      BaseCase{L"https://evil@portal.test/a", kDefaultPortalBase.data()},
                      BaseCase{L"https://portal.test/a b", kDefaultPortalBase.data()},
                      BaseCase{L"file:///C:/x", kDefaultPortalBase.data()}));

TEST(Portal, AddressCarriesTheCodeInTheFragment) {
    EXPECT_EQ(PortalAddress(L"https://portal.test/assist", std::string(40, 'k')),
              L"https://portal.test/assist/?cashier=1#cashier=" + std::wstring(40, L'k'));
}

TEST(Texts, TitleFollowsRoleCashierAndProduct) {
    TrayStatus s;
    EXPECT_EQ(WindowTitle(s), L"Corvel · 客户机安全中心");
    s.isCashier = true;
    EXPECT_EQ(WindowTitle(s), L"Corvel · 收银机报修中心");
    s.nodeRole = L"SERVER";
    s.brandingProductName = L"网咖卫士";
    EXPECT_EQ(WindowTitle(s), L"网咖卫士 · 网吧服务器维护中心");
    s.brandingProductName.clear();
    EXPECT_EQ(WindowTitle(s), L"Corvel · 网吧服务器维护中心");
    EXPECT_EQ(MenuOpenItem(s), L"打开Corvel");
    EXPECT_EQ(DefaultWindowTitle(true, true), L"Corvel · 网吧服务器维护中心");
    EXPECT_EQ(DefaultWindowTitle(false, true), L"Corvel · 收银机报修中心");
    EXPECT_EQ(ProvisionalTitle(true), L"Corvel · 网吧服务器安全中心");
}

struct BlockCase {
    const wchar_t* role;
    int state;
    const wchar_t* centerError;
    const wchar_t* heading;
    const wchar_t* description;
    Tone dot;
};
class Connection : public ::testing::TestWithParam<BlockCase> {};
TEST_P(Connection, HeadingDescriptionAndDot) {
    TrayStatus s;
    s.nodeRole = GetParam().role;
    s.connectionState = GetParam().state;
    s.centerError = GetParam().centerError;
    const ConnectionBlock b = ConnectionBlockFor(s);
    EXPECT_EQ(b.heading, GetParam().heading);
    EXPECT_EQ(b.description, GetParam().description);
    EXPECT_EQ(b.dot, GetParam().dot);
}
INSTANTIATE_TEST_SUITE_P(
    States, Connection,
    ::testing::Values(
        BlockCase{L"CLIENT", 2, L"", L"中心连接正常", L"设备在线，可以接收已授权的远程协助", Tone::Green},
        BlockCase{L"SERVER", 2, L"", L"中心连接正常", L"无盘服务器在线，可接收基于有效工单的远程维护", Tone::Green},
        BlockCase{L"CLIENT", 1, L"", L"中心暂未连通", L"后台服务正在运行，将自动尝试重新连接", Tone::Orange},
        BlockCase{L"SERVER", 1, L"heartbeat rejected", L"中心暂未连通", L"heartbeat rejected", Tone::Orange},
        BlockCase{L"CLIENT", 0, L"", L"客户机服务未连接", L"后台服务尚未启动，请联系维护人员完成安装", Tone::Orange},
        BlockCase{L"SERVER", 0, L"", L"服务器节点服务未连接", L"服务器维护服务尚未启动，请检查安装和服务状态",
                  Tone::Orange}));

TEST(Texts, RemoteBlockByRolePendingAndSession) {
    TrayStatus s;
    RemoteBlock b = RemoteBlockFor(s);
    EXPECT_EQ(b.title, L"远程操作始终由门店授权");
    EXPECT_EQ(b.description, L"当前无人远程，任何未授权连接都会被拒绝");
    EXPECT_EQ(b.pillText, L"未开启远程");
    EXPECT_EQ(b.pillTone, Tone::Green);
    s.pendingRemoteRequestId = L"r";
    b = RemoteBlockFor(s);
    EXPECT_EQ(b.description, L"平台技术员正在请求控制本机，请在授权弹窗中选择");
    EXPECT_EQ(b.title, L"收到远程协助申请");
    EXPECT_EQ(b.titleTone, Tone::Orange);
    EXPECT_EQ(b.pillText, L"等待授权");
    s.remoteActive = true;
    EXPECT_EQ(RemoteBlockFor(s).pillText, L"远程进行中");
    EXPECT_EQ(RemoteBlockFor(s).pillTone, Tone::Red);
    s.nodeRole = L"SERVER";
    s.preauthorizedRemote = true;
    b = RemoteBlockFor(s);
    EXPECT_EQ(b.title, L"已启用服务器安装预授权");
    EXPECT_EQ(b.description, L"平台技术正在处理有效工单，你可以随时立即终止");
    s.remoteActive = false;
    EXPECT_EQ(RemoteBlockFor(s).description, L"仅对有效工单自动授权；操作人员、连接和结束时间均会记录");
    s.preauthorizedRemote = false;
    EXPECT_EQ(RemoteBlockFor(s).title, L"服务器远程需要单次授权");
    EXPECT_EQ(RemoteBlockFor(s).description, L"当前未启用持续授权，远程申请必须在本机确认");
}

TEST(Texts, RoleLinesWithAndWithoutValues) {
    TrayStatus s;
    RoleTexts t = RoleTextsFor(s);
    EXPECT_EQ(t.storeLine, L"门店：--");
    EXPECT_EQ(t.machineLine, L"机器号：--");
    EXPECT_EQ(t.safetyTip, L"安全提示：远程时请勿输入账号密码");
    s.nodeRole = L"SERVER";
    s.storeCode = L"S01";
    s.machineNo = L"3";
    t = RoleTextsFor(s);
    EXPECT_EQ(t.storeLine, L"门店：S01");
    EXPECT_EQ(t.machineLine, L"节点编号：3");
    EXPECT_EQ(t.badge, L"服务器节点");
    EXPECT_EQ(TrayBalloon(true).title, L"网吧服务器维护节点仍在运行");
    EXPECT_EQ(MenuExitItem(true), L"退出服务器状态窗口");
    EXPECT_EQ(MenuExitItem(false), L"退出客户端界面");
}

TEST(Layout, ScalingRoundsLikeTheSystem) {
    EXPECT_EQ(Scale(720, 144), 1080);
    EXPECT_EQ(Scale(520, 144), 780);
    EXPECT_EQ(ScaleBox(layout::kRefreshButton, 144), (Box{42, 651, 264, 720}));
    EXPECT_EQ(Scale(1, 144), 2);   // 1.5 rounds up
    EXPECT_EQ(Scale(3, 120), 4);   // 3.75
    EXPECT_EQ(MulDivRound(-3, 1, 2), -2);
    EXPECT_EQ(MulDivRound(5, 1, 0), -1);
    EXPECT_EQ(FontHeight(25, 96), -33);
    EXPECT_EQ(FontHeight(9, 144), -18);
    EXPECT_EQ(layout::TitleBox(true).left, 108);
    EXPECT_EQ(layout::TitleBox(false).left, 30);
}

TEST(Layout, HeaderGradientAndHalo) {
    EXPECT_EQ(HeaderColumn(0, 720), (Colour{35, 87, 225}));
    EXPECT_EQ(HeaderColumn(719, 720), (Colour{64, 63, 190}));
    EXPECT_EQ(HeaderColumn(360, 720), (Colour{50, 75, 207}));
    EXPECT_EQ(Halo(Rgb(0x189E68)), (Colour{0x8B, 0xCE, 0xB3}));
}

TEST(Layout, ButtonColours) {
    EXPECT_EQ(ButtonColours(true, true, false).fill, Rgb(0xDA3D46));
    EXPECT_EQ(ButtonColours(true, true, true).fill, Rgb(0xC32B36));
    EXPECT_EQ(ButtonColours(true, false, true).caption, Rgb(0x919AAC));
    EXPECT_EQ(ButtonColours(false, false, false).fill, Rgb(0xFFFFFF));
    EXPECT_EQ(ButtonColours(false, true, true).outline, Rgb(0xA5B9EF));
}

}  // namespace
}  // namespace corvel::tray
