// The tray's picture of the agent: the status record, how a control-pipe
// reply fills it, and which request ids get a consent prompt. Windows-free.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::tray {

struct TrayStatus {
    int connectionState = 0;  // 0 no reply, 1 agent answered but not online, 2 online
    std::wstring storeCode;
    std::wstring machineNo;
    std::wstring nodeRole = L"CLIENT";
    std::wstring centerError;
    bool preauthorizedRemote = false;
    bool isCashier = false;
    bool remoteActive = false;
    std::wstring pendingRemoteRequestId;
    std::wstring pendingTechnicianName;
    std::wstring pendingProblemDescription;
    std::wstring pendingExpiresAt;
    std::wstring lastUpdateText = L"正在读取状态";
    std::wstring brandingProductName = L"Corvel";
    std::wstring brandingLogoPath;
    std::int64_t brandingLogoVersion = 0;
};

struct TrayOptions {
    bool startup = false;
    std::wstring instanceRole = L"CLIENT";
    std::string controlPipeName = "\\\\.\\pipe\\Corvel.Control";
    bool serverInstance() const { return instanceRole == L"SERVER"; }
};

// The arguments after the program name: --startup, --cashier (presets the
// cashier flag) and --instance ROLE (upper-cased; anything but SERVER counts
// as CLIENT; the value is taken even when it is a switch). Switch names
// ignore letter case; other arguments are ignored.
void ApplyTrayArguments(const std::vector<std::wstring>& arguments, TrayOptions& options, TrayStatus& status);

// UTF-8 to UTF-16 as the program converts (never fails).
using TextDecoder = std::wstring (*)(std::string_view);

// One poll's outcome: a non-empty reply fills every field from it (with the
// defaults of missing keys), an empty one resets to "agent not reachable".
// The cashier flag survives an empty reply; the role then is the instance's.
void ApplyStatusReply(TrayStatus& status, std::string_view reply, std::wstring_view instanceRole,
                      TextDecoder decode);

bool IsServerRole(const TrayStatus& status);

// A brand logo is read only from the agent's branding folder
// (<programData>\Corvel\Branding\...): no network path, no device or
// "\\?\" form, no ".." step, no stream name.
bool IsAcceptedLogoPath(std::wstring_view path, std::wstring_view programData);
inline constexpr std::uint64_t kMaxLogoBytes = 4 * 1024 * 1024;

// "最后更新 HH:MM:SS" in UTC+8 for a UTC time of day.
std::wstring LastUpdateText(unsigned utcHour, unsigned utcMinute, unsigned utcSecond);

// Which pending request ids are prompted: each once, again after a failed
// submission; never on a SERVER instance. An id whose rejection the agent
// did not take is remembered, so that its next prompt waits for an answer.
class ConsentTracker {
public:
    // Called after each poll; true when a prompt is to be posted for the id.
    bool ShouldPrompt(std::wstring_view pendingId, bool serverInstance, bool serverRole);
    // Called by the prompt itself, which any program on the desktop can ask
    // for: true once for the id ShouldPrompt last asked for, while it is the
    // pending one; never on a SERVER instance or role.
    bool TakePrompt(std::wstring_view pendingId, bool serverInstance, bool serverRole);
    void SubmissionFailed(std::wstring_view requestId, bool approve);
    bool WasRefused(std::wstring_view requestId) const;

private:
    std::wstring lastPrompted_;
    std::wstring asked_;  // asked for by ShouldPrompt, not yet shown
    std::set<std::wstring, std::less<>> refused_;
};

}  // namespace corvel::tray
