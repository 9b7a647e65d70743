#include <windows.h>
#include <wtsapi32.h>

#include <stdexcept>

#include "center.h"
#include "corvel/http.h"
#include "corvel/paths.h"
#include "corvel/protected_folders.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"

namespace corvel {

HttpHeaderList BuildAuthHeaders(const AgentConfig& config) { return AuthHeadersFor(config); }

HttpOptions CenterRequestOptions() {
    HttpOptions options;
    options.cancelEvent = State().stopEvent;
    return options;
}

std::wstring ComputerNameOrUnknown() {
    wchar_t name[16] = {};
    DWORD size = 16;
    if (!GetComputerNameW(name, &size)) return L"UNKNOWN-PC";
    return std::wstring(name, size);
}

std::string DeviceId(const AgentConfig& c) {
    if (!c.device_instance_id.empty()) return WideToUtf8(c.device_instance_id);
    return WideToUtf8(c.store_code) + "-" + WideToUtf8(c.machine_no) + "-" + WideToUtf8(ComputerNameOrUnknown());
}

std::string BuildHeartbeatBody(const AgentConfig& c) {
    HeartbeatFields f;
    f.storeCode = WideToUtf8(c.store_code);
    f.machineNo = WideToUtf8(c.machine_no);
    f.deviceId = DeviceId(c);
    f.hostname = WideToUtf8(ComputerNameOrUnknown());
    f.osVersion = OsVersionText();
    f.nodeRole = WideToUtf8(c.node_role);
    f.preauthorizedRemote = c.preauthorized_remote;
    f.localIp = WideToUtf8(c.local_ip);
    f.currentUserPresent = WTSGetActiveConsoleSessionId() != 0xFFFFFFFF;
    return HeartbeatBodyText(f);
}

namespace {

// The heartbeat reply carries the announcements and a few branding texts.
constexpr std::uint64_t kMaxHeartbeatReplyBytes = 256 * 1024;
// The tray shows no larger logo.
constexpr std::uint64_t kMaxLogoBytes = 4 * 1024 * 1024;

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    // Made anew, never through a link someone left under the name; the tray
    // reads it as the signed-in user.
    UniqueFile file = CreateFreshFile(path, GENERIC_WRITE, 0, L"service", FileReaders::Users);
    if (!file) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    return CloseHandle(file.release()) && ok;
}

// The logo whose name could not be freed: not tried again, nor fetched,
// until a heartbeat names another version. Only the worker's thread sends
// heartbeats.
struct SkippedLogo {
    bool set = false;
    std::int64_t orgId = 0;
    std::int64_t version = 0;
    bool Is(const HeartbeatResult& r) const { return set && orgId == r.agentOrgId && version == r.logoVersion; }
};
SkippedLogo skippedLogo;

bool FreeLogoName(const std::wstring& path) {
    return FreeName(path, L"service", L"brand logo name", L"; skipped until its version changes");
}

// Keeps the logo under a versioned name in the secured Branding folder, held
// while it is written and judged; the result's logoPath becomes the local
// file or empty.
void FetchLogo(const AgentConfig& config, HeartbeatResult& r) {
    if (skippedLogo.Is(r)) {
        r.logoPath.clear();
        return;
    }
    ProtectedFolders folders("branding folder", L"service");
    const std::wstring dir = folders.Enter(L"Branding");
    const std::wstring file = dir + L"\\brand-" + std::to_wstring(r.agentOrgId) + L"-v" +
                              std::to_wstring(r.logoVersion) + L".image";
    if (!HaveServiceFile(file, L"service", "brand logo")) {
        const std::wstring partial = file + L".downloading";
        // Before the download: a name that stays taken would cost one at
        // every heartbeat.
        if (!FreeLogoName(file) || !FreeLogoName(partial)) {
            skippedLogo = SkippedLogo{true, r.agentOrgId, r.logoVersion};
            r.logoPath.clear();
            return;
        }
        // On a slow line a logo takes longer than a reply's deadline.
        HttpOptions options = CenterRequestOptions();
        options.pace = kHttpDownloadPace;
        const HttpResponse logo =
            HttpRequest(config.server_url, L"GET", Utf8ToWide(r.logoPath), {}, {}, kMaxLogoBytes, options);
        if (IsSuccess(logo.status) && !logo.body.empty()) {
            if (WriteWholeFile(partial, logo.body)) {
                // Over whatever untrusted file had the name since.
                if (!MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                    skippedLogo = SkippedLogo{true, r.agentOrgId, r.logoVersion};
                    throw std::runtime_error("logo rename failed");
                }
            }
        }
    }
    r.logoPath = TrustOfFile(file) == FileTrust::Written ? WideToUtf8(file) : std::string();
}

}  // namespace

void PrepareBrandingFolder() noexcept {
    // Made and secured at the start, before anyone else can make it first.
    try {
        ProtectedFolders folders("branding folder", L"service");
        folders.Enter(L"Branding");
    } catch (const std::exception& e) {
        try {
            LogService(std::string("unable to prepare branding folder: ") + e.what());
        } catch (...) {
        }
    }
}

HeartbeatResult SendHeartbeat(const AgentConfig& config) noexcept {
    HeartbeatResult result;
    try {
        const HttpResponse reply =
            HttpRequest(config.server_url, L"POST", L"/api/machines/heartbeat", BuildAuthHeaders(config),
                        BuildHeartbeatBody(config), kMaxHeartbeatReplyBytes, CenterRequestOptions());
        result = ParseHeartbeatReply(reply.status, reply.body);
        if (result.ok) {
            if (!result.logoPath.empty() && result.agentOrgId > 0) {
                FetchLogo(config, result);
            } else {
                result.logoPath.clear();
            }
        }
        if (result.ok) {
            LogService(std::wstring(L"heartbeat accepted"));
        } else {
            LogService("heartbeat rejected: " + result.error);
        }
    } catch (const std::exception& e) {
        result.error = e.what();
        if (result.ok) result.logoPath.clear();
        try {
            LogService("heartbeat failed: " + result.error);
        } catch (...) {
        }
    }
    return result;
}

}  // namespace corvel
