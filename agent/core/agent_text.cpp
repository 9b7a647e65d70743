#include "agent_text.h"

#include "corvel/json.h"

namespace corvel {
namespace {

std::string Quoted(std::string_view value) { return "\"" + JsonEscape(value) + "\""; }
const char* Bool(bool v) { return v ? "true" : "false"; }

std::int32_t ClampSeconds(std::int64_t v) {
    if (v < 3) return 3;
    if (v > 60) return 60;
    return static_cast<std::int32_t>(v);
}

std::string FindStringOr(std::string_view text, std::string_view key, std::size_t start, std::string fallback) {
    auto v = JsonFindString(text, key, start);
    return v ? *v : fallback;
}

// A text that must not be cut: whole, or empty when it is too long.
std::string_view WholeOrEmpty(std::string_view text, std::size_t maxBytes) {
    return text.size() <= maxBytes ? text : std::string_view();
}

}  // namespace

HttpHeaderList AuthHeadersFor(const AgentConfig& c) {
    if (!c.device_credential.empty()) return {{L"Authorization", L"Device " + c.device_credential}};
    if (!c.client_session_token.empty()) return {{L"Authorization", L"Client " + c.client_session_token}};
    return {{L"X-Agent-Key", c.agent_key}};
}

std::string HeartbeatBodyText(const HeartbeatFields& f) {
    std::string b = "{";
    b += "\"storeCode\":" + Quoted(f.storeCode);
    b += ",\"machineNo\":" + Quoted(f.machineNo);
    b += ",\"deviceId\":" + Quoted(f.deviceId);
    b += ",\"hostname\":" + Quoted(f.hostname);
    b += ",\"osVersion\":" + Quoted(f.osVersion);
    b += ",\"clientVersion\":" + Quoted(kClientVersion);
    b += ",\"nodeRole\":" + Quoted(f.nodeRole);
    b += std::string(",\"preauthorizedRemote\":") + Bool(f.preauthorizedRemote);
    b += ",\"localIp\":" + Quoted(f.localIp);
    b += std::string(",\"currentUserPresent\":") + Bool(f.currentUserPresent);
    b += ",\"diagnostics\":{\"service\":\"RUNNING\",\"network\":\"OK\"}}";
    return b;
}

HeartbeatResult ParseHeartbeatReply(std::uint32_t status, std::string_view body) {
    HeartbeatResult r;
    r.ok = status >= 200 && status <= 299;
    if (!r.ok) {
        auto e = JsonFindString(body, "error");
        r.error = e ? *e : "heartbeat rejected (HTTP " + std::to_string(status) + ")";
    }
    if (auto n = JsonFindNumber(body, "nextHeartbeatSeconds")) r.nextHeartbeatSeconds = ClampSeconds(*n);
    if (!r.ok) return r;
    if (auto at = body.find("\"remoteRequest\":{"); at != std::string_view::npos) {
        std::string id = FindStringOr(body, "id", at, "");
        if (id.size() <= kMaxRequestIdBytes) {
            r.requestId = std::move(id);
            r.technicianName = CutUtf8(FindStringOr(body, "technicianName", at, ""), kMaxTechnicianNameBytes);
            r.problemDescription =
                CutUtf8(FindStringOr(body, "problemDescription", at, ""), kMaxProblemDescriptionBytes);
            r.expiresAt = CutUtf8(FindStringOr(body, "expiresAt", at, ""), kMaxExpiresAtBytes);
        }
    }
    if (auto at = body.find("\"remoteSession\":{"); at != std::string_view::npos) {
        r.sessionId = FindStringOr(body, "id", at, "");
    }
    if (auto at = body.find("\"branding\":{"); at != std::string_view::npos) {
        r.productName = CutUtf8(FindStringOr(body, "productName", at, "Corvel"), kMaxProductNameBytes);
        r.logoPath = FindStringOr(body, "logoPath", at, "");
        r.logoVersion = JsonFindNumber(body, "logoVersion", at).value_or(0);
        r.agentOrgId = JsonFindNumber(body, "agentOrgId", at).value_or(0);
    }
    return r;
}

std::string CutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    // The first byte left out continues a character: leave out its lead too
    // (at most three steps back; invalid text is cut where it stands).
    std::size_t cut = maxBytes;
    for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
    if (continues(cut)) cut = maxBytes;
    return std::string(text.substr(0, cut));
}

bool HasControlCharacter(std::wstring_view text) {
    for (const wchar_t c : text) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

std::uint64_t Fnv1a64(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::uint32_t Fnv1a32(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::int64_t SessionRefreshJitterSeconds(std::string_view deviceId) {
    if constexpr (sizeof(void*) == 8) {
        return static_cast<std::int64_t>(Fnv1a64(deviceId) % 7201u);
    } else {
        return static_cast<std::int64_t>(Fnv1a32(deviceId) % 7201u);
    }
}

std::string ClientSessionBodyText(const ClientSessionFields& f) {
    std::string b = "{";
    b += "\"clientBootstrapToken\":" + Quoted(f.bootstrapToken);
    b += ",\"clientInstanceId\":" + Quoted(f.clientInstanceId);
    b += ",\"machineNo\":" + Quoted(f.machineNo);
    b += ",\"hostname\":" + Quoted(f.hostname);
    b += std::string(",\"deviceKind\":\"") + (f.cashier ? "CASHIER" : "CLIENT") + "\"";
    b += std::string(",\"installConsent\":") + Bool(f.installConsent);
    b += ",\"consentVersion\":" + Quoted(f.consentVersion);
    b += ",\"clientVersion\":" + Quoted(kClientVersion);
    b += "}";
    return b;
}

std::string DeviceIdBodyText(std::string_view deviceId) { return "{\"deviceId\":" + Quoted(deviceId) + "}"; }

std::string DecisionBodyText(std::string_view deviceId, bool serverConsent, bool cashier) {
    std::string b = "{\"deviceId\":" + Quoted(deviceId);
    if (serverConsent) {
        b += ",\"approvalMode\":\"SERVER_INSTALL_CONSENT\"";
    } else if (cashier) {
        b += ",\"approvalMode\":\"EXPLICIT_USER\"";
    }
    return b + "}";
}

ParsedControl ParseControlRequest(std::string_view m) {
    constexpr std::string_view approve = "APPROVE_REMOTE:";
    constexpr std::string_view reject = "REJECT_REMOTE:";
    if (m == "STATUS") return {ControlCommand::Status, {}};
    if (m == "CASHIER_PORTAL") return {ControlCommand::CashierPortal, {}};
    if (m == "STOP_REMOTE") return {ControlCommand::StopRemote, {}};
    if (m.substr(0, approve.size()) == approve) return {ControlCommand::Approve, std::string(m.substr(approve.size()))};
    if (m.substr(0, reject.size()) == reject) return {ControlCommand::Reject, std::string(m.substr(reject.size()))};
    return {};
}

std::string OkErrorReply(std::string_view error) { return "{\"ok\":false,\"error\":" + Quoted(error) + "}"; }
std::string ExceptionReply(std::string_view error) { return "{\"error\":" + Quoted(error) + "}"; }

std::string DecisionReplyText(const DecisionResult& result) {
    return result.ok ? std::string("{\"ok\":true}") : OkErrorReply(CutUtf8(result.error, kMaxReplyCenterErrorBytes));
}

std::string StopRemoteReplyText(const DecisionResult& end) {
    if (end.ok) return "{\"ok\":true,\"remoteActive\":false}";
    return "{\"ok\":false,\"localStopped\":true,\"error\":" + Quoted(CutUtf8(end.error, kMaxReplyCenterErrorBytes)) +
           "}";
}

std::string StatusJsonText(const StatusSnapshot& s) {
    const auto cut = [](std::string_view text, std::size_t maxBytes) { return Quoted(CutUtf8(text, maxBytes)); };
    std::string b = "{\"service\":\"RUNNING\"";
    b += std::string(",\"heartbeat\":\"") + (s.heartbeatOnline ? "ONLINE" : "OFFLINE") + "\"";
    b += std::string(",\"remoteActive\":") + Bool(s.remoteActive);
    b += std::string(",\"remoteAuthorized\":") + Bool(!s.announcedSessionId.empty());
    b += ",\"announcedRemoteSessionId\":" + cut(s.announcedSessionId, kMaxStatusSessionIdBytes);
    b += ",\"remoteSessionId\":" + cut(s.launchedSessionId, kMaxStatusSessionIdBytes);
    b += ",\"storeCode\":" + cut(s.storeCode, kMaxStatusConfigTextBytes);
    b += ",\"machineNo\":" + cut(s.machineNo, kMaxStatusConfigTextBytes);
    b += ",\"nodeRole\":" + cut(s.nodeRole, kMaxStatusRoleBytes);
    b += std::string(",\"deviceKind\":\"") + (s.cashier ? "CASHIER" : "CLIENT") + "\"";
    b += ",\"centerError\":" + cut(s.centerError, kMaxStatusCenterErrorBytes);
    b += std::string(",\"preauthorizedRemote\":") + Bool(s.preauthorizedRemote);
    b += ",\"pendingRemoteRequestId\":" + Quoted(WholeOrEmpty(s.pendingRequestId, kMaxRequestIdBytes));
    b += ",\"pendingTechnicianName\":" + cut(s.pendingTechnicianName, kMaxTechnicianNameBytes);
    b += ",\"pendingProblemDescription\":" + cut(s.pendingProblemDescription, kMaxProblemDescriptionBytes);
    b += ",\"pendingExpiresAt\":" + cut(s.pendingExpiresAt, kMaxExpiresAtBytes);
    b += ",\"brandingProductName\":" + cut(s.brandingProductName, kMaxProductNameBytes);
    b += ",\"brandingLogoPath\":" + Quoted(WholeOrEmpty(s.brandingLogoPath, kMaxStatusLogoPathBytes));
    b += ",\"brandingLogoVersion\":" + std::to_string(s.brandingLogoVersion);
    return b + "}";
}

std::wstring RemoteHostCommandLine(std::wstring_view hostPath, std::wstring_view configPath,
                                   std::string_view sanitizedSessionId) {
    std::wstring line = L"\"" + std::wstring(hostPath) + L"\" --agent --config \"" + std::wstring(configPath) +
                        L"\" --session \"";
    for (unsigned char c : sanitizedSessionId) line += static_cast<wchar_t>(c);
    return line + L"\"";
}

}  // namespace corvel
