#include "core/tray_status.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>

#include "corvel/json.h"

namespace corvel::tray {
namespace {

// Inside a string value every quote is escaped, so a quote that follows "{"
// or "," (white space between) opens a key.
bool StandsAsKey(std::string_view text, std::size_t quote) {
    std::size_t i = quote;
    while (i > 0) {
        const char c = text[--i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{' || c == ',';
    }
    return false;
}

// Start offset of the first occurrence of the key that stands as a key.
std::optional<std::size_t> KeyStart(std::string_view text, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\"";
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t at = text.find(needle, from);
        if (at == std::string_view::npos) return std::nullopt;
        if (StandsAsKey(text, at)) return at;
        from = at + 1;
    }
    return std::nullopt;
}

std::wstring StringOr(std::string_view text, std::string_view key, std::wstring_view fallback, TextDecoder decode) {
    const auto at = KeyStart(text, key);
    if (!at) return std::wstring(fallback);
    const auto value = JsonFindString(text, key, *at);
    return value ? decode(*value) : std::wstring(fallback);
}

bool BoolOr(std::string_view text, std::string_view key) {
    const auto at = KeyStart(text, key);
    return at && JsonFindBool(text, key, *at).value_or(false);
}

}  // namespace

void ApplyStatusReply(TrayStatus& s, std::string_view reply, std::wstring_view instanceRole, TextDecoder decode) {
    if (reply.empty()) {
        TrayStatus reset;
        reset.isCashier = s.isCashier;
        reset.lastUpdateText = std::move(s.lastUpdateText);
        reset.nodeRole = std::wstring(instanceRole);
        s = std::move(reset);
        return;
    }
    s.connectionState = StringOr(reply, "heartbeat", L"OFFLINE", decode) == L"ONLINE" ? 2 : 1;
    s.storeCode = StringOr(reply, "storeCode", L"", decode);
    s.machineNo = StringOr(reply, "machineNo", L"", decode);
    s.nodeRole = StringOr(reply, "nodeRole", L"CLIENT", decode);
    s.centerError = StringOr(reply, "centerError", L"", decode);
    s.preauthorizedRemote = BoolOr(reply, "preauthorizedRemote");
    s.isCashier = StringOr(reply, "deviceKind", L"CLIENT", decode) == L"CASHIER";
    s.remoteActive = BoolOr(reply, "remoteActive");
    s.pendingRemoteRequestId = StringOr(reply, "pendingRemoteRequestId", L"", decode);
    s.pendingTechnicianName = StringOr(reply, "pendingTechnicianName", L"", decode);
    s.pendingProblemDescription = StringOr(reply, "pendingProblemDescription", L"", decode);
    s.pendingExpiresAt = StringOr(reply, "pendingExpiresAt", L"", decode);
    s.brandingProductName = StringOr(reply, "brandingProductName", L"Corvel", decode);
    s.brandingLogoPath = StringOr(reply, "brandingLogoPath", L"", decode);
    const auto at = KeyStart(reply, "brandingLogoVersion");
    s.brandingLogoVersion = at ? JsonFindNumber(reply, "brandingLogoVersion", *at).value_or(0) : 0;
}

void ApplyTrayArguments(const std::vector<std::wstring>& arguments, TrayOptions& options, TrayStatus& status) {
    const auto lower = [](std::wstring text) {
        for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
        return text;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring name = lower(arguments[i]);
        if (name == L"--startup") {
            options.startup = true;
        } else if (name == L"--cashier") {
            status.isCashier = true;
        } else if (name == L"--instance" && i + 1 < arguments.size()) {
            std::wstring role = arguments[++i];
            for (auto& c : role) c = static_cast<wchar_t>(std::towupper(c));
            options.instanceRole = role;
        }
    }
    if (options.instanceRole == L"SERVER") {
        options.controlPipeName = "\\\\.\\pipe\\Corvel.Server.Control";
        status.nodeRole = L"SERVER";
    } else {
        options.instanceRole = L"CLIENT";
    }
}

bool IsServerRole(const TrayStatus& status) { return status.nodeRole == L"SERVER"; }

bool IsAcceptedLogoPath(std::wstring_view path, std::wstring_view programData) {
    // programData must itself be a plain drive path such as C:\ProgramData.
    if (programData.size() < 3 || programData[1] != L':' || programData[2] != L'\\') return false;
    const std::wstring folder = std::wstring(programData) + L"\\Corvel\\Branding\\";
    if (path.size() <= folder.size() || path.size() >= 260) return false;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        wchar_t a = path[i], b = folder[i];
        if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
        if (b >= L'A' && b <= L'Z') b = static_cast<wchar_t>(b - L'A' + L'a');
        if (a != b) return false;
    }
    const std::wstring_view rest = path.substr(folder.size());
    for (wchar_t c : rest) {
        if (c < 0x20 || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
            c == L'|') {
            return false;
        }
    }
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find(L'\\', start), rest.size());
        const std::wstring_view step = rest.substr(start, end - start);
        if (step.empty() || step == L"." || step == L"..") return false;
        start = end + 1;
    }
    return true;
}

std::wstring LastUpdateText(unsigned utcHour, unsigned utcMinute, unsigned utcSecond) {
    const unsigned hour = (utcHour % 24 + 8) % 24;
    wchar_t digits[16];
    std::swprintf(digits, 16, L"%02u:%02u:%02u", hour, utcMinute % 60, utcSecond % 60);
    return L"最后更新 " + std::wstring(digits);
}

bool ConsentTracker::ShouldPrompt(std::wstring_view pendingId, bool serverInstance, bool serverRole) {
    if (serverInstance || serverRole || pendingId.empty() || pendingId == lastPrompted_) return false;
    lastPrompted_ = std::wstring(pendingId);
    asked_ = lastPrompted_;
    return true;
}

bool ConsentTracker::TakePrompt(std::wstring_view pendingId, bool serverInstance, bool serverRole) {
    if (serverInstance || serverRole || pendingId.empty() || pendingId != asked_) return false;
    asked_.clear();
    return true;
}

void ConsentTracker::SubmissionFailed(std::wstring_view requestId, bool approve) {
    // A newer request asked for meanwhile keeps its one prompt.
    if (requestId == lastPrompted_) lastPrompted_.clear();
    if (!approve && !requestId.empty()) {
        refused_.emplace(requestId);
    }
}

bool ConsentTracker::WasRefused(std::wstring_view requestId) const { return refused_.find(requestId) != refused_.end(); }

}  // namespace corvel::tray
