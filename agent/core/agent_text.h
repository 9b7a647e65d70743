// The agent's JSON texts and wire rules: request bodies, reply reading,
// control commands, the status object. Windows-free; strings are UTF-8
// unless they are configuration values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_config.h"
#include "corvel/http.h"

namespace corvel {

inline constexpr const char* kClientVersion = "0.12.4";

// The tray reads a status reply of at most this many bytes; a longer one is
// no answer at all (the window then shows the agent as unreachable and takes
// the stop button away).
inline constexpr std::size_t kMaxStatusReplyBytes = 4095;

// Bounds, in UTF-8 bytes, of the texts the status reply carries. Centre
// texts are cut to them as the heartbeat reply is read; the reply is written
// within all of them, so that it fits kMaxStatusReplyBytes even when every
// byte of every text has to be escaped (a quote or backslash takes two).
inline constexpr std::size_t kMaxTechnicianNameBytes = 96;
inline constexpr std::size_t kMaxProblemDescriptionBytes = 512;
inline constexpr std::size_t kMaxProductNameBytes = 64;
inline constexpr std::size_t kMaxExpiresAtBytes = 64;
// An id is never cut: a request with a longer id is not taken (the tray
// could not answer it by that id).
inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::size_t kMaxStatusSessionIdBytes = 128;
inline constexpr std::size_t kMaxStatusCenterErrorBytes = 256;
inline constexpr std::size_t kMaxStatusConfigTextBytes = 64;  // store code, machine number
inline constexpr std::size_t kMaxStatusRoleBytes = 16;
// A local path that does not fit is left out, not cut.
inline constexpr std::size_t kMaxStatusLogoPathBytes = 280;

// The longest start of the text of at most maxBytes that does not end inside
// a UTF-8 character.
std::string CutUtf8(std::string_view text, std::size_t maxBytes);

struct HeartbeatResult {
    bool ok = false;
    std::int32_t nextHeartbeatSeconds = 30;
    std::string error;
    std::string requestId;
    std::string technicianName;
    std::string problemDescription;
    std::string expiresAt;
    std::string sessionId;
    std::string productName = "Corvel";
    std::string logoPath;
    std::int64_t logoVersion = 0;
    std::int64_t agentOrgId = 0;
};

struct DecisionResult {
    bool ok = false;
    std::string error;
};

// Exactly one credential header: Device, else Client, else X-Agent-Key.
HttpHeaderList AuthHeadersFor(const AgentConfig& config);

struct HeartbeatFields {
    std::string storeCode;
    std::string machineNo;
    std::string deviceId;
    std::string hostname;
    std::string osVersion;
    std::string nodeRole;
    bool preauthorizedRemote = false;
    std::string localIp;
    bool currentUserPresent = false;
};
std::string HeartbeatBodyText(const HeartbeatFields& f);

// Fills everything but the logo step; `status` decides ok and error. The
// request's and the branding's texts are cut to their bounds above.
HeartbeatResult ParseHeartbeatReply(std::uint32_t status, std::string_view body);

std::uint64_t Fnv1a64(std::string_view text);
std::uint32_t Fnv1a32(std::string_view text);
// Seconds (0..7200) added to the 10 h refresh: the 64-bit hash in 64-bit
// builds, the 32-bit hash in 32-bit builds.
std::int64_t SessionRefreshJitterSeconds(std::string_view deviceId);

// U+0000-U+001F or U+007F-U+009F anywhere in the text.
bool HasControlCharacter(std::wstring_view text);

struct ClientSessionFields {
    std::string bootstrapToken;
    std::string clientInstanceId;
    std::string machineNo;
    std::string hostname;
    bool cashier = false;
    bool installConsent = false;
    std::string consentVersion;
};
std::string ClientSessionBodyText(const ClientSessionFields& f);

std::string DeviceIdBodyText(std::string_view deviceId);
std::string DecisionBodyText(std::string_view deviceId, bool serverConsent, bool cashier);

enum class ControlCommand { Status, CashierPortal, StopRemote, Approve, Reject, Unsupported };
struct ParsedControl {
    ControlCommand command = ControlCommand::Unsupported;
    std::string requestId;
};
ParsedControl ParseControlRequest(std::string_view message);

std::string OkErrorReply(std::string_view error);          // {"ok":false,"error":"..."}
std::string ExceptionReply(std::string_view error);        // {"error":"..."}

// Replies to a decision and to STOP_REMOTE. A centre `error` in them is cut
// as the status reply's is, so that the tray still reads the reply (and
// learns that a stopped session is stopped) whatever the centre answered.
inline constexpr std::size_t kMaxReplyCenterErrorBytes = kMaxStatusCenterErrorBytes;
std::string DecisionReplyText(const DecisionResult& result);  // {"ok":true} or OkErrorReply
// {"ok":true,"remoteActive":false} or {"ok":false,"localStopped":true,"error":"..."}
std::string StopRemoteReplyText(const DecisionResult& end);

struct StatusSnapshot {
    bool heartbeatOnline = false;
    bool remoteActive = false;
    std::string announcedSessionId;
    std::string launchedSessionId;
    std::string storeCode;
    std::string machineNo;
    std::string nodeRole;
    bool cashier = false;
    std::string centerError;
    bool preauthorizedRemote = false;
    std::string pendingRequestId;
    std::string pendingTechnicianName;
    std::string pendingProblemDescription;
    std::string pendingExpiresAt;
    std::string brandingProductName;
    std::string brandingLogoPath;
    std::int64_t brandingLogoVersion = 0;
};
// At most kMaxStatusReplyBytes: every text within its bound above.
std::string StatusJsonText(const StatusSnapshot& s);

// "<host>" --agent --config "<config>" --session "<id>"
std::wstring RemoteHostCommandLine(std::wstring_view hostPath, std::wstring_view configPath,
                                   std::string_view sanitizedSessionId);

}  // namespace corvel
