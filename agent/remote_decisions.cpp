#include <windows.h>

#include "center.h"
#include "corvel/http.h"
#include "corvel/json.h"
#include "corvel/text.h"

namespace corvel {
namespace {

// Read for the status and an "error" text.
constexpr std::uint64_t kMaxDecisionReplyBytes = 64 * 1024;

}  // namespace

std::string BuildDeviceIdBody(const AgentConfig& config) { return DeviceIdBodyText(DeviceId(config)); }

DecisionResult DecideRemoteRequest(const std::string& requestId, bool approve, bool serverConsent) noexcept {
    AgentState& s = State();
    try {
        {
            std::lock_guard<std::mutex> lock(s.statusMutex);
            if (requestId.empty() || requestId != s.pendingRequestId) {
                return {false, "remote request is no longer pending"};
            }
        }
        const AgentConfig config = CopyAgentConfig();
        const std::wstring path = L"/api/agent/remote-requests/" + Utf8ToWide(requestId) +
                                  (approve ? L"/approve" : L"/reject");
        const std::string body = DecisionBodyText(DeviceId(config), serverConsent, config.is_cashier);
        const HttpResponse reply = HttpRequest(config.server_url, L"POST", path, BuildAuthHeaders(config), body,
                                               kMaxDecisionReplyBytes, CenterRequestOptions());
        if (!IsSuccess(reply.status)) {
            return {false, JsonFindString(reply.body, "error").value_or("server rejected decision")};
        }
        {
            std::lock_guard<std::mutex> lock(s.statusMutex);
            if (s.pendingRequestId == requestId) {
                s.pendingRequestId.clear();
                s.pendingTechnicianName.clear();
                s.pendingProblemDescription.clear();
                s.pendingExpiresAt.clear();
            }
        }
        LogService(std::wstring(!approve        ? L"remote request rejected by local user"
                                : serverConsent ? L"remote request approved by server installation consent"
                                                : L"remote request approved by local user"));
        return {true, {}};
    } catch (const std::exception& e) {
        try {
            LogService(std::string("remote decision failed: ") + e.what());
            return {false, e.what()};
        } catch (...) {
            return {false, "remote decision failed"};
        }
    }
}

DecisionResult EndRemoteSession(const std::string& sessionId) noexcept {
    try {
        if (sessionId.empty()) return {false, "remote session is no longer active"};
        const AgentConfig config = CopyAgentConfig();
        const HttpResponse reply =
            HttpRequest(config.server_url, L"POST", L"/api/agent/remote-sessions/" + Utf8ToWide(sessionId) + L"/end",
                        BuildAuthHeaders(config), BuildDeviceIdBody(config), kMaxDecisionReplyBytes,
                        CenterRequestOptions());
        if (!IsSuccess(reply.status)) {
            return {false, JsonFindString(reply.body, "error").value_or("server rejected remote end")};
        }
        LogService(std::wstring(L"remote session ended by local user and synchronized to center"));
        return {true, {}};
    } catch (const std::exception& e) {
        try {
            LogService(std::string("remote end synchronization failed: ") + e.what());
            return {false, e.what()};
        } catch (...) {
            return {false, "remote end synchronization failed"};
        }
    }
}

}  // namespace corvel
