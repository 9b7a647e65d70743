#include "core/tray_texts.h"

#include <cstdint>

#include "corvel/json.h"

namespace corvel::tray {
namespace {

constexpr std::wstring_view kDot = L" · ";

std::wstring TitleFor(std::wstring_view product, bool server, bool cashier) {
    std::wstring t(product);
    t += kDot;
    t += server ? L"网吧服务器维护中心" : cashier ? L"收银机报修中心" : L"客户机安全中心";
    return t;
}

std::wstring OrDashes(std::wstring_view prefix, std::wstring_view value) {
    return std::wstring(prefix) + (value.empty() ? std::wstring(L"--") : std::wstring(value));
}

bool IsHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Characters that would let a centre text reorder or break the prompt.
bool IsDroppedCharacter(std::uint32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;                   // control characters
    if (c == 0x200E || c == 0x200F || c == 0x061C) return true;               // direction marks
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;  // overrides, isolates
    if (c == 0x2028 || c == 0x2029) return true;                              // line and paragraph separators
    return false;
}

}  // namespace

std::wstring Product(const TrayStatus& s) {
    return s.brandingProductName.empty() ? L"Corvel" : s.brandingProductName;
}

std::wstring WindowTitle(const TrayStatus& s) { return TitleFor(Product(s), IsServerRole(s), s.isCashier); }

std::wstring DefaultWindowTitle(bool serverInstance, bool cashierSwitch) {
    return TitleFor(L"Corvel", serverInstance, cashierSwitch);
}

std::wstring ProvisionalTitle(bool serverInstance) {
    return serverInstance ? L"Corvel · 网吧服务器安全中心" : L"Corvel · 客户机安全中心";
}

Balloon TrayBalloon(bool server) {
    if (server) return {L"网吧服务器维护节点仍在运行", L"服务器状态窗口已进入右下角托盘，双击图标可重新打开。"};
    return {L"Corvel仍在保护本机", L"客户端已进入右下角托盘，双击图标可重新打开。"};
}

std::wstring MenuOpenItem(const TrayStatus& s) { return L"打开" + Product(s); }

std::wstring MenuExitItem(bool server) { return server ? L"退出服务器状态窗口" : L"退出客户端界面"; }

RoleTexts RoleTextsFor(const TrayStatus& s) {
    const bool server = IsServerRole(s);
    RoleTexts t;
    t.subtitle = server ? L"网吧服务器安全远程维护" : L"网吧客户机安全远程协助";
    t.badge = server ? L"服务器节点" : L"本机受保护";
    t.infoTitle = server ? L"服务器信息" : L"设备信息";
    t.storeLine = OrDashes(L"门店：", s.storeCode);
    t.machineLine = OrDashes(server ? L"节点编号：" : L"机器号：", s.machineNo);
    t.safetyTip = server ? L"安全提示：仅允许处理有效工单" : L"安全提示：远程时请勿输入账号密码";
    return t;
}

ConnectionBlock ConnectionBlockFor(const TrayStatus& s) {
    const bool server = IsServerRole(s);
    switch (s.connectionState) {
        case 2:
            return {L"中心连接正常",
                    server ? L"无盘服务器在线，可接收基于有效工单的远程维护" : L"设备在线，可以接收已授权的远程协助",
                    Tone::Green};
        case 1:
            return {L"中心暂未连通", s.centerError.empty() ? L"后台服务正在运行，将自动尝试重新连接" : s.centerError,
                    Tone::Orange};
        default:
            return {server ? L"服务器节点服务未连接" : L"客户机服务未连接",
                    server ? L"服务器维护服务尚未启动，请检查安装和服务状态" : L"后台服务尚未启动，请联系维护人员完成安装",
                    Tone::Orange};
    }
}

RemoteBlock RemoteBlockFor(const TrayStatus& s) {
    RemoteBlock b;
    b.pending = !s.pendingRemoteRequestId.empty();
    b.titleTone = b.pending ? Tone::Orange : Tone::DarkBlue;
    if (IsServerRole(s)) {
        b.title = s.preauthorizedRemote ? L"已启用服务器安装预授权" : L"服务器远程需要单次授权";
        b.description = s.remoteActive          ? L"平台技术正在处理有效工单，你可以随时立即终止"
                        : s.preauthorizedRemote ? L"仅对有效工单自动授权；操作人员、连接和结束时间均会记录"
                                                : L"当前未启用持续授权，远程申请必须在本机确认";
    } else {
        b.title = b.pending ? L"收到远程协助申请" : L"远程操作始终由门店授权";
        if (b.pending) {
            b.description = (s.pendingTechnicianName.empty() ? std::wstring(L"平台技术员") : s.pendingTechnicianName) +
                            L"正在请求控制本机，请在授权弹窗中选择";
        } else {
            b.description = s.remoteActive ? L"当前正在远程协助，你可以随时立即终止" : L"当前无人远程，任何未授权连接都会被拒绝";
        }
    }
    if (s.remoteActive) {
        b.pillTone = Tone::Red;
        b.pillText = L"远程进行中";
    } else if (b.pending) {
        b.pillTone = Tone::Orange;
        b.pillText = L"等待授权";
    } else {
        b.pillTone = Tone::Green;
        b.pillText = L"未开启远程";
    }
    return b;
}

std::wstring CleanCentreText(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (IsHighSurrogate(c)) {
            if (i + 1 < text.size() && IsLowSurrogate(static_cast<std::uint32_t>(text[i + 1]))) {
                out += text[i];
                out += text[i + 1];
                ++i;
            }
            continue;  // a lone half is dropped
        }
        if (IsLowSurrogate(c) || IsDroppedCharacter(c)) continue;
        out += text[i];
    }
    return out;
}

std::wstring PromptTechnician(std::wstring_view name) {
    std::wstring t = CleanCentreText(name);
    return t.empty() ? L"平台技术员" : t;
}

std::wstring PromptProblem(std::wstring_view problem) {
    const std::wstring text = CleanCentreText(problem);
    if (text.empty()) return L"处理当前工单";
    // Count UTF-16 units; a character outside the basic plane is two of them.
    constexpr std::size_t kLimit = 80;
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        const bool pair = IsHighSurrogate(c) && i + 1 < text.size();
        const std::size_t width = (pair || c > 0xFFFF) ? 2 : 1;
        if (units + width > kLimit) break;
        units += width;
        i += pair ? 2 : 1;
    }
    if (i == text.size()) return text;
    return text.substr(0, i) + L"\u2026\u2026";
}

std::wstring ConsentCaption(bool cashier) { return cashier ? L"收银机远程 · 需要您明确同意" : L"远程协助授权"; }

std::wstring ConsentText(bool cashier, std::wstring_view technician, std::wstring_view problem, bool countdown) {
    std::wstring t(technician);
    if (cashier) {
        t += L"申请远程操作此收银机。\r\n\r\n工单：";
        t += problem;
        t += L"\r\n\r\n同意后可查看屏幕、操作键盘鼠标。请先遮蔽收银、支付及会员资料。\r\n\r\n"
             L"必须点击“是”才会连接，不操作不会自动同意；可随时点击“立即终止远程”。";
    } else {
        t += L"请求远程操作本机。\n\n工单问题：";
        t += problem;
        t += L"\n\n允许后，技术员可以查看桌面并操作鼠标键盘，远程期间可随时终止。\n\n"
             L"操作说明：\n点击“是”立即同意\n点击“否”立即拒绝";
        if (countdown) t += L"\n5秒内无操作将自动同意";
    }
    return t;
}

std::wstring CountdownTitle(int secondsLeft) {
    return L"远程协助授权 · " + std::to_wstring(secondsLeft) + L"秒后自动同意";
}

std::wstring DecisionAcceptedText(bool approve) {
    return approve ? L"已允许本次远程协助，正在建立安全连接。\n你可以随时在客户端点击“立即终止远程”。"
                   : L"已拒绝本次远程协助，技术员无法控制这台电脑。";
}

std::wstring StopNoAnswerText(bool server) {
    return server ? L"无法联系服务器节点服务，请稍后再试。" : L"无法联系客户机后台服务，请稍后再试。";
}

bool DecisionAccepted(std::string_view reply) { return JsonFindBool(reply, "ok").value_or(false); }

StopOutcome JudgeStopReply(std::string_view reply) {
    if (reply.empty()) return StopOutcome::NoAnswer;
    if (JsonFindBool(reply, "ok").value_or(false) || JsonFindBool(reply, "localStopped").value_or(false)) {
        return StopOutcome::Stopped;
    }
    return StopOutcome::NotStopped;
}

std::string ReplyError(std::string_view reply) { return JsonFindString(reply, "error").value_or(std::string()); }

bool IsValidPortalCode(std::string_view code) {
    if (code.size() < 32 || code.size() > 128) return false;
    for (char c : code) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

std::wstring PortalBaseFromSetting(std::wstring_view setting) {
    std::wstring_view base = setting;
    while (!base.empty() && base.back() == L'/') base.remove_suffix(1);
    constexpr std::wstring_view kScheme = L"https://";
    if (base.size() <= kScheme.size() || base.substr(0, kScheme.size()) != kScheme) {
        return std::wstring(kDefaultPortalBase);
    }
    const std::wstring_view rest = base.substr(kScheme.size());
    if (rest.front() == L'/' || rest.front() == L'@') return std::wstring(kDefaultPortalBase);
    for (wchar_t c : rest) {
        if (c <= 0x20 || c == 0x7F || c == L'?' || c == L'#' || c == L'\\' || c == L'"' || c == L'@') {
            return std::wstring(kDefaultPortalBase);
        }
    }
    return std::wstring(base);
}

std::wstring PortalAddress(std::wstring_view base, std::string_view code) {
    std::wstring url(base);
    url += L"/?cashier=1#cashier=";
    for (char c : code) url += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return url;
}

}  // namespace corvel::tray
