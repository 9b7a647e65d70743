#include <windows.h>

#include <stdexcept>

#include "center.h"
#include "corvel/http.h"
#include "corvel/json.h"
#include "corvel/text.h"

namespace corvel {
namespace {

constexpr std::int64_t kSecondNs = 1000000000LL;
// The reply carries one token.
constexpr std::uint64_t kMaxClientSessionReplyBytes = 64 * 1024;

void SetCenterError(const std::string& text) {
    std::lock_guard<std::mutex> lock(State().statusMutex);
    State().centerError = text;
}

}  // namespace

bool EnsureClientSession(AgentConfig& config, bool force) noexcept {
    if (config.node_role != L"CLIENT" || config.client_bootstrap_token.empty()) return true;
    AgentState& s = State();
    const std::int64_t now = SteadyNowNs();
    if (!force && now < s.nextSessionRefreshNs) return !config.client_session_token.empty();
    try {
        ClientSessionFields f;
        f.bootstrapToken = WideToUtf8(config.client_bootstrap_token);
        f.clientInstanceId = DeviceId(config);
        f.machineNo = WideToUtf8(config.machine_no);
        f.hostname = WideToUtf8(ComputerNameOrUnknown());
        f.cashier = config.is_cashier;
        f.installConsent = config.cashier_install_consent;
        f.consentVersion = WideToUtf8(config.consent_version);
        const HttpResponse reply =
            HttpRequest(config.server_url, L"POST", L"/api/client-bootstrap/session", {}, ClientSessionBodyText(f),
                        kMaxClientSessionReplyBytes, CenterRequestOptions());
        const auto token = JsonFindString(reply.body, "clientSessionToken");
        if (IsSuccess(reply.status) && token && !token->empty()) {
            // Stored as an INI line and sent as a header: a line break would add
            // lines or headers of the sender's choosing.
            const std::wstring refreshed = Utf8ToWide(*token);
            if (HasControlCharacter(refreshed)) throw std::runtime_error("client session token holds a control character");
            config.client_session_token = refreshed;
            const wchar_t* value = config.client_session_token.c_str();
            if (!WritePrivateProfileStringW(L"agent", L"client_session_token", value, config.config_path.c_str()) ||
                !WritePrivateProfileStringW(L"update", L"client_session_token", value, config.config_path.c_str())) {
                throw std::runtime_error("failed to persist refreshed client session");
            }
            StoreAgentConfig(config);
            SetCenterError({});
            s.nextSessionRefreshNs = now + 10LL * 3600 * kSecondNs + SessionRefreshJitterSeconds(DeviceId(config)) * kSecondNs;
            LogService(std::wstring(L"client session refreshed"));
            return true;
        }
        const auto error = JsonFindString(reply.body, "error");
        const std::string text =
            error ? *error : "client bootstrap rejected (HTTP " + std::to_string(reply.status) + ")";
        SetCenterError(text);
        s.nextSessionRefreshNs = now + 60 * kSecondNs;
        LogService("client session refresh rejected, http=" + std::to_string(reply.status) + ", detail=" + text);
        return !config.client_session_token.empty();
    } catch (const std::exception& e) {
        try {
            SetCenterError(e.what());
            LogService(std::string("client session refresh failed: ") + e.what());
        } catch (...) {
        }
        s.nextSessionRefreshNs = now + 60 * kSecondNs;
        return !config.client_session_token.empty();
    }
}

}  // namespace corvel
