// Every text the tray shows, chosen by role, state and machine kind; the
// consent prompt's text; the portal code check; how replies to the tray's
// commands are judged. Windows-free.
#pragma once

#include <string>
#include <string_view>

#include "core/tray_status.h"

namespace corvel::tray {

// Window title and icon tip.
std::wstring WindowTitle(const TrayStatus& status);
// Title the second instance looks for (default product word, role of the
// command line).
std::wstring DefaultWindowTitle(bool serverInstance, bool cashierSwitch);
// Title the window is created with before the first poll.
std::wstring ProvisionalTitle(bool serverInstance);

struct Balloon {
    std::wstring title;
    std::wstring text;
};
Balloon TrayBalloon(bool serverRole);

std::wstring MenuOpenItem(const TrayStatus& status);
std::wstring MenuExitItem(bool serverRole);

// Status window texts.
struct RoleTexts {
    std::wstring subtitle;
    std::wstring badge;
    std::wstring infoTitle;
    std::wstring storeLine;
    std::wstring machineLine;
    std::wstring safetyTip;
};
RoleTexts RoleTextsFor(const TrayStatus& status);

// The brand's product name, "Corvel" when the agent gave none.
std::wstring Product(const TrayStatus& status);

enum class Tone { Green, Orange, Red, Blue, DarkBlue };

struct ConnectionBlock {
    std::wstring heading;
    std::wstring description;
    Tone dot;
};
ConnectionBlock ConnectionBlockFor(const TrayStatus& status);

struct RemoteBlock {
    bool pending;
    std::wstring title;
    Tone titleTone;        // Orange or DarkBlue; the shield beside it is Orange or Blue
    std::wstring description;
    Tone pillTone;
    std::wstring pillText;
};
RemoteBlock RemoteBlockFor(const TrayStatus& status);

inline constexpr std::wstring_view kRefreshCaption = L"刷新状态  F5";
inline constexpr std::wstring_view kStopCaption = L"立即终止远程";
inline constexpr std::wstring_view kPortalCaption = L"报修 / 聊天 / 验收";
inline constexpr std::wstring_view kPortalBusyCaption = L"正在认证，请稍候…";

// Consent prompt. Centre texts lose control and direction-override
// characters; the problem is cut after 80 UTF-16 units, never inside a
// character.
std::wstring CleanCentreText(std::wstring_view text);
std::wstring PromptTechnician(std::wstring_view pendingTechnicianName);
std::wstring PromptProblem(std::wstring_view pendingProblemDescription);
std::wstring ConsentCaption(bool cashier);
// A client prompt without the countdown (for a request whose rejection did
// not reach the agent) does not promise to approve by itself.
std::wstring ConsentText(bool cashier, std::wstring_view technician, std::wstring_view problem, bool countdown = true);
std::wstring CountdownTitle(int secondsLeft);

// Result boxes.
inline constexpr std::wstring_view kResultCaption = L"Corvel";
std::wstring DecisionAcceptedText(bool approve);
inline constexpr std::wstring_view kDecisionFailedText = L"无法提交授权结果";
inline constexpr std::wstring_view kStopDoneText = L"远程协助已经终止。";
std::wstring StopNoAnswerText(bool serverRole);

// Command replies (UTF-8 JSON text from the agent).
bool DecisionAccepted(std::string_view reply);
enum class StopOutcome { Stopped, NoAnswer, NotStopped };
// Stopped only for the agent's two stop answers (confirmed, or stopped
// locally without the centre); an empty reply is NoAnswer; anything else
// (an error object, "unsupported command") means the session goes on.
StopOutcome JudgeStopReply(std::string_view reply);
// The reply's "error" text in UTF-8, empty when it has none.
std::string ReplyError(std::string_view reply);

// Cashier portal.
inline constexpr std::wstring_view kPortalBoxCaption = L"收银机报修";
inline constexpr std::wstring_view kPortalNoBrowserText = L"无法打开默认浏览器，请安装支持现代网页的浏览器后重试。";
inline constexpr std::wstring_view kPortalNoCodeText = L"暂时无法认证，请确认本机和网吧服务端已连通中心后重试。";
inline constexpr std::wstring_view kDefaultPortalBase = L"https://portal.corvel.cn/assist";
bool IsValidPortalCode(std::string_view code);
// The setting when it is an absolute https address (trailing slashes
// dropped) without query, fragment, white space or control characters;
// otherwise the default.
std::wstring PortalBaseFromSetting(std::wstring_view setting);
std::wstring PortalAddress(std::wstring_view base, std::string_view code);

}  // namespace corvel::tray
