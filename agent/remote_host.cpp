#include "remote_host.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <cstring>

#include "agent_state.h"
#include "corvel/cmdline.h"
#include "corvel/text.h"

namespace corvel {
namespace {

constexpr std::int64_t kRelaunchGuardNs = 4999999999LL;

struct WtsMemoryTraits {
    using pointer = PWTS_SESSION_INFOW;
    static pointer Invalid() noexcept { return nullptr; }
    static bool IsValid(pointer p) noexcept { return p != nullptr; }
    static void Close(pointer p) noexcept { WTSFreeMemory(p); }
};

class EnvironmentBlock {
public:
    explicit EnvironmentBlock(HANDLE token) {
        if (!CreateEnvironmentBlock(&block_, token, FALSE)) block_ = nullptr;
    }
    ~EnvironmentBlock() {
        if (block_) DestroyEnvironmentBlock(block_);
    }
    EnvironmentBlock(const EnvironmentBlock&) = delete;
    EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
    void* get() const { return block_; }

private:
    void* block_ = nullptr;
};

std::vector<DWORD> CandidateSessions() {
    std::vector<DWORD> sessions;
    PWTS_SESSION_INFOW raw = nullptr;
    DWORD count = 0;
    if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &raw, &count)) {
        UniqueHandle<WtsMemoryTraits> info(raw);
        for (DWORD i = 0; i < count; ++i) {
            if (info.get()[i].State == WTSActive) sessions.push_back(info.get()[i].SessionId);
        }
    }
    const DWORD console = WTSGetActiveConsoleSessionId();
    if (console != 0xFFFFFFFF) {
        bool listed = false;
        for (DWORD s : sessions) listed = listed || s == console;
        if (!listed) sessions.push_back(console);
    }
    return sessions;
}

bool ProcessEnded(HANDLE process) { return WaitForSingleObject(process, 0) != WAIT_TIMEOUT; }

}  // namespace

std::vector<unsigned char> TokenUserSid(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size, 0);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

UniqueToken LinkedElevatedToken(HANDLE userToken, DWORD sessionNumber) {
    TOKEN_ELEVATION_TYPE type{};
    DWORD size = 0;
    if (!GetTokenInformation(userToken, TokenElevationType, &type, sizeof type, &size) ||
        type != TokenElevationTypeLimited) {
        return {};
    }
    TOKEN_LINKED_TOKEN linked{};
    if (!GetTokenInformation(userToken, TokenLinkedToken, &linked, sizeof linked, &size)) return {};
    UniqueToken token(linked.LinkedToken);
    TOKEN_ELEVATION elevation{};
    DWORD session = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) ||
        !elevation.TokenIsElevated ||
        !GetTokenInformation(token.get(), TokenSessionId, &session, sizeof session, &size) ||
        session != sessionNumber) {
        return {};
    }
    const auto a = TokenUserSid(userToken);
    const auto b = TokenUserSid(token.get());
    if (a.empty() || b.empty()) return {};
    const PSID sidA = reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid;
    const PSID sidB = reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid;
    if (!EqualSid(sidA, sidB)) return {};
    return token;
}

bool SignalRemoteStop(const std::string& sessionId) {
    const std::wstring name = RemoteStopEventName(sessionId);
    if (name.empty()) return false;
    UniqueEvent event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (!event) return false;
    return SetEvent(event.get()) != FALSE;
}

void StopRemoteHost(bool force) {
    AgentState& s = State();
    if (s.remoteHostProcess) {
        if (!s.launchedSessionId.empty()) SignalRemoteStop(s.launchedSessionId);
        if (WaitForSingleObject(s.remoteHostProcess.get(), 5000) == WAIT_TIMEOUT && force) {
            TerminateProcess(s.remoteHostProcess.get(), 3);
            WaitForSingleObject(s.remoteHostProcess.get(), 2000);
            LogService(std::wstring(L"remote host did not stop in time and was terminated"));
        }
        s.remoteHostProcess.reset();
    }
    s.launchedSessionId.clear();
    s.remoteActive.exchange(false);
}

bool LaunchRemoteHost(const std::string& sessionId) {
    AgentState& s = State();
    const std::string sanitized = SanitizeRemoteSessionId(sessionId);
    if (sanitized.empty()) {
        LogService(std::wstring(L"remote session id was rejected"));
        return false;
    }
    if (sanitized != sessionId) {
        // The host would join the reduced id, another session or none, and be
        // relaunched without end; two long ids would share one stop event.
        static std::string rejectedId;  // guarded by statusMutex, which the caller holds
        if (rejectedId != sessionId) {
            rejectedId = sessionId;
            LogService(std::wstring(L"remote session id was rejected"));
        }
        return false;
    }
    const std::int64_t now = SteadyNowNs();
    if (s.lastLaunchNs != 0 && now - s.lastLaunchNs <= kRelaunchGuardNs) return false;
    s.lastLaunchNs = now;

    const AgentConfig config = CopyAgentConfig();
    if (GetFileAttributesW(config.remote_host_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        LogService(L"remote host executable not found: " + config.remote_host_path);
        return false;
    }
    std::wstring commandLine = RemoteHostCommandLine(config.remote_host_path, config.config_path, sanitized);
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    DWORD error = 0;
    bool started = false;

    if (s.serviceMode) {
        error = ERROR_NO_TOKEN;
        for (DWORD session : CandidateSessions()) {
            UniqueToken userToken;
            if (!WTSQueryUserToken(session, userToken.put())) {
                error = GetLastError();
                continue;
            }
            UniqueToken linked = LinkedElevatedToken(userToken.get(), session);
            UniqueToken primary;
            if (!DuplicateTokenEx(linked ? linked.get() : userToken.get(), MAXIMUM_ALLOWED, nullptr,
                                  SecurityIdentification, TokenPrimary, primary.put())) {
                error = GetLastError();
                continue;
            }
            EnvironmentBlock environment(primary.get());
            DWORD flags = CREATE_NO_WINDOW | (environment.get() ? CREATE_UNICODE_ENVIRONMENT : 0);
            if (!CreateProcessAsUserW(primary.get(), config.remote_host_path.c_str(), commandLine.data(), nullptr,
                                      nullptr, FALSE, flags, environment.get(), nullptr, &startup, &pi)) {
                error = GetLastError();
                continue;
            }
            TOKEN_ELEVATION elevation{};
            DWORD size = 0;
            GetTokenInformation(primary.get(), TokenElevation, &elevation, sizeof elevation, &size);
            LogService(L"remote host token elevated=" + std::to_wstring(elevation.TokenIsElevated ? 1 : 0));
            LogService(L"remote host selected interactive session " + std::to_wstring(session));
            started = true;
            break;
        }
    } else {
        started = CreateProcessW(config.remote_host_path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &startup, &pi) != FALSE;
        if (!started) error = GetLastError();
    }
    if (!started) {
        LogService(L"failed to launch remote host, Windows error " + std::to_wstring(static_cast<unsigned long>(error)));
        return false;
    }
    CloseHandle(pi.hThread);
    s.remoteHostProcess.reset(pi.hProcess);
    s.launchedSessionId = sessionId;
    s.remoteActive.exchange(true);
    LogService(L"remote host launched for " + Utf8ToWide(sessionId));
    return true;
}

void ReconcileRemoteSession(const std::string& sessionId) {
    AgentState& s = State();
    std::lock_guard<std::mutex> lock(s.statusMutex);
    s.announcedSessionId = sessionId;
    bool running = static_cast<bool>(s.remoteHostProcess);
    if (running && ProcessEnded(s.remoteHostProcess.get())) {
        s.remoteHostProcess.reset();
        s.launchedSessionId.clear();
        s.remoteActive.exchange(false);
        running = false;
    }
    if (sessionId.empty()) {
        s.locallyStoppedSessionId.clear();
        if (running) StopRemoteHost(true);
        return;
    }
    if (!s.locallyStoppedSessionId.empty() && s.locallyStoppedSessionId != sessionId) {
        s.locallyStoppedSessionId.clear();
    }
    if (s.locallyStoppedSessionId == sessionId) {
        if (running) StopRemoteHost(true);
        return;
    }
    if (running) {
        if (s.launchedSessionId != sessionId) {
            StopRemoteHost(true);
            LaunchRemoteHost(sessionId);
        } else {
            s.remoteActive.exchange(true);
        }
        return;
    }
    LaunchRemoteHost(sessionId);
}

}  // namespace corvel
