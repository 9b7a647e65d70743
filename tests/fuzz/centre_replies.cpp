// The agent's readers of central-service replies: the heartbeat reply, the
// client-session and decision replies (their "clientSessionToken" and
// "error" strings), and where their texts go next: the remote host's
// session argument and stop-event name, and the status and control replies
// the tray reads.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/agent_text.h"
#include "corvel/cmdline.h"
#include "corvel/json.h"
#include "fuzz_check.h"

using namespace corvel;

namespace {

bool SessionIdChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

void CheckSessionId(const std::string& announced) {
    const std::string kept = SanitizeRemoteSessionId(announced);
    FUZZ_CHECK(kept.size() <= 96);
    FUZZ_CHECK(std::all_of(kept.begin(), kept.end(), SessionIdChar));
    const std::wstring event = RemoteStopEventName(announced);
    FUZZ_CHECK(event.empty() == kept.empty());
    if (!event.empty()) FUZZ_CHECK(event.size() == kRemoteStopEventPrefix.size() + kept.size());
    // The id is one quoted argument: nothing of it can open another.
    const std::wstring line = RemoteHostCommandLine(L"C:\\p\\host.exe", L"C:\\ProgramData\\Corvel\\agent.ini", kept);
    FUZZ_CHECK(std::count(line.begin(), line.end(), L'"') == 6);
}

// What the tray reads back from the status reply equals what the agent stored.
void CheckStatusReadBack(const HeartbeatResult& r) {
    StatusSnapshot s;
    s.heartbeatOnline = r.ok;
    s.announcedSessionId = r.sessionId;
    s.centerError = r.error;
    s.pendingRequestId = r.requestId;
    s.pendingTechnicianName = r.technicianName;
    s.pendingProblemDescription = r.problemDescription;
    s.pendingExpiresAt = r.expiresAt;
    s.brandingProductName = r.productName;
    s.brandingLogoPath = r.logoPath;
    s.brandingLogoVersion = r.logoVersion;
    const std::string status = StatusJsonText(s);
    FUZZ_CHECK(status.size() <= kMaxStatusReplyBytes);
    // Texts the reader already cut pass whole; the error is cut here, a
    // logo path that does not fit is left out.
    const std::string logoPath = r.logoPath.size() <= kMaxStatusLogoPathBytes ? r.logoPath : std::string();
    const struct {
        const char* key;
        std::string value;
    } fields[] = {
        {"centerError", CutUtf8(r.error, kMaxStatusCenterErrorBytes)},
        {"pendingRemoteRequestId", r.requestId},
        {"pendingTechnicianName", r.technicianName},
        {"pendingProblemDescription", r.problemDescription},
        {"pendingExpiresAt", r.expiresAt},
        {"brandingProductName", r.productName},
        {"brandingLogoPath", logoPath},
    };
    // The raw search takes a value that closes with a quoted key name for
    // that key (by design); only then may the tray read something else.
    const char* trayKeys[] = {"heartbeat", "remoteActive", "brandingLogoVersion"};
    const std::string sessionId = CutUtf8(r.sessionId, kMaxStatusSessionIdBytes);
    std::vector<const std::string*> written = {&sessionId};
    for (const auto& f : fields) written.push_back(&f.value);
    for (const std::string* value : written) {
        for (const auto& f : fields) {
            if (fuzz::PosesAsKey(*value, f.key)) return;
        }
        for (const char* key : trayKeys) {
            if (fuzz::PosesAsKey(*value, key)) return;
        }
    }
    for (const auto& f : fields) {
        const auto read = JsonFindString(status, f.key);
        FUZZ_CHECK(read && *read == fuzz::EscapeKept(f.value));
    }
    FUZZ_CHECK(JsonFindString(status, "heartbeat") == std::string(r.ok ? "ONLINE" : "OFFLINE"));
    FUZZ_CHECK(JsonFindNumber(status, "brandingLogoVersion") == r.logoVersion);
    FUZZ_CHECK(JsonFindBool(status, "remoteActive") == false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Mostly 2xx, so the request, session and branding readers run.
    const std::uint32_t status = input.ConsumeBool() ? 200 : input.ConsumeIntegral<std::uint32_t>();
    const std::string body = input.ConsumeRemainingBytesAsString();

    const HeartbeatResult r = ParseHeartbeatReply(status, body);
    FUZZ_CHECK(r.ok == (status >= 200 && status <= 299));
    FUZZ_CHECK(r.nextHeartbeatSeconds >= 3 && r.nextHeartbeatSeconds <= 60);
    if (r.ok) {
        FUZZ_CHECK(r.error.empty());
    } else {
        FUZZ_CHECK(!r.error.empty() || JsonFindString(body, "error"));
        FUZZ_CHECK(r.requestId.empty() && r.sessionId.empty() && r.technicianName.empty());
        FUZZ_CHECK(r.productName == "Corvel" && r.logoPath.empty() && r.logoVersion == 0 && r.agentOrgId == 0);
    }
    for (const std::string* text : {&r.requestId, &r.technicianName, &r.problemDescription, &r.expiresAt,
                                    &r.sessionId, &r.logoPath}) {
        FUZZ_CHECK(fuzz::Within(*text, body));
    }
    FUZZ_CHECK(r.requestId.size() <= kMaxRequestIdBytes && r.technicianName.size() <= kMaxTechnicianNameBytes &&
               r.problemDescription.size() <= kMaxProblemDescriptionBytes && r.expiresAt.size() <= kMaxExpiresAtBytes &&
               r.productName.size() <= kMaxProductNameBytes);
    CheckSessionId(r.sessionId);
    CheckStatusReadBack(r);

    // The client-session reply and the decision replies are read with these two keys.
    for (const char* key : {"clientSessionToken", "error"}) {
        if (const auto value = JsonFindString(body, key)) FUZZ_CHECK(fuzz::Within(*value, body));
    }
    // A decision's or a session end's "error" goes back to the tray in the
    // pipe's reply, which must still fit what the tray reads.
    if (const auto error = JsonFindString(body, "error")) {
        for (const std::string& reply : {DecisionReplyText({false, *error}), StopRemoteReplyText({false, *error})}) {
            FUZZ_CHECK(reply.size() <= kMaxStatusReplyBytes);
            FUZZ_CHECK(JsonFindBool(reply, "ok") == false);
            FUZZ_CHECK(fuzz::Within(JsonFindString(reply, "error").value_or(""), *error));
        }
    }
    return 0;
}
