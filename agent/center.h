// Calls to the central service: credentials, heartbeat, client session,
// remote decisions and session end.
#pragma once

#include <string>

#include "agent_state.h"
#include "corvel/http.h"

namespace corvel {

HttpHeaderList BuildAuthHeaders(const AgentConfig& config);
// Default time-outs; the agent's stop ends a request in flight at once.
HttpOptions CenterRequestOptions();
std::wstring ComputerNameOrUnknown();
std::string DeviceId(const AgentConfig& config);
std::string BuildHeartbeatBody(const AgentConfig& config);
HeartbeatResult SendHeartbeat(const AgentConfig& config) noexcept;
// Secures Corvel and makes the Branding folder; a failure is logged.
void PrepareBrandingFolder() noexcept;

bool EnsureClientSession(AgentConfig& config, bool force) noexcept;

DecisionResult DecideRemoteRequest(const std::string& requestId, bool approve, bool serverConsent) noexcept;
DecisionResult EndRemoteSession(const std::string& sessionId) noexcept;
std::string BuildDeviceIdBody(const AgentConfig& config);

inline bool IsSuccess(std::uint32_t status) { return status >= 200 && status <= 299; }

}  // namespace corvel
