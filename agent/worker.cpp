#include "worker.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent_state.h"
#include "center.h"
#include "corvel/paths.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"
#include "pipes.h"
#include "remote_host.h"

#if defined(CORVEL_HAVE_ENROLLMENT)
#include "enrollment/discovery.h"
#endif

namespace corvel {
namespace {

// True when the stop event ended the wait.
bool WaitForStop(DWORD ms) { return WaitForSingleObject(State().stopEvent, ms) == WAIT_OBJECT_0; }

std::thread StartDiscovery(const AgentConfig& start) {
    if (start.node_role != L"SERVER" || start.device_credential.empty()) return {};
    if (ReadIniString(start.config_path, L"agent", L"lan_enrollment_enabled", L"") != L"true") return {};
    const std::string cidrs = WideToUtf8(ReadIniString(start.config_path, L"agent", L"lan_enrollment_cidrs", L""));
#if defined(CORVEL_HAVE_ENROLLMENT)
    return std::thread(enrollment::Serve, State().stopEvent, start.server_url, start.device_credential, cidrs);
#else
    (void)cidrs;
    return {};
#endif
}

void RunCycle() {
    AgentState& s = State();
    AgentConfig config = CopyAgentConfig();
    const bool sessionUsable = EnsureClientSession(config, false);
    if (!sessionUsable && config.node_role == L"CLIENT" && config.client_session_token.empty() &&
        config.device_credential.empty() && config.agent_key.empty()) {
        s.heartbeatOnline.exchange(false);
        WaitForStop(30000);
        return;
    }
    const HeartbeatResult result = SendHeartbeat(config);
    s.heartbeatOnline.exchange(result.ok);
    {
        std::lock_guard<std::mutex> lock(s.statusMutex);
        if (result.ok) {
            s.centerError.clear();
        } else if (!result.error.empty()) {
            s.centerError = result.error;
        }
    }
    if (!result.ok && config.node_role == L"CLIENT" && !config.client_bootstrap_token.empty()) {
        s.nextSessionRefreshNs = 0;
    }
    if (result.ok) {
        std::string autoApprove;
        {
            std::lock_guard<std::mutex> lock(s.statusMutex);
            s.pendingRequestId = result.requestId;
            s.pendingTechnicianName = result.technicianName;
            s.pendingProblemDescription = result.problemDescription;
            s.pendingExpiresAt = result.expiresAt;
            s.brandingProductName = result.productName;
            s.brandingLogoPath = result.logoPath;
            s.brandingLogoVersion = result.logoVersion;
            if (config.node_role == L"SERVER" && config.preauthorized_remote && !result.requestId.empty() &&
                result.requestId != s.autoApprovedRequestId) {
                s.autoApprovedRequestId = result.requestId;
                autoApprove = result.requestId;
            }
        }
        if (!autoApprove.empty() && !DecideRemoteRequest(autoApprove, true, true).ok) {
            std::lock_guard<std::mutex> lock(s.statusMutex);
            if (s.autoApprovedRequestId == autoApprove) s.autoApprovedRequestId.clear();
        }
        ReconcileRemoteSession(result.sessionId);
    }
    const std::int32_t seconds = std::min(config.maximum_heartbeat_seconds, result.nextHeartbeatSeconds);
    WaitForStop(CycleWaitMs(seconds));
}

// The worker's threads. A pipe thread's wait for a client ends on the stop
// event itself, so none is woken by connecting to its pipe: a process that
// holds the pipe's name would answer such a connection, or never.
class ThreadGroup {
public:
    ~ThreadGroup() {
        // Reached with threads left only when a later start failed.
        if (!threads_.empty()) {
            SetEvent(State().stopEvent);
            JoinAll();
        }
    }
    void Add(const wchar_t* name, void (*body)()) {
        threads_.emplace_back([name, body] {
            try {
                body();
            } catch (const std::exception& e) {
                LogThreadFailure(name, Utf8ToWide(e.what()));
            } catch (...) {
                LogThreadFailure(name, L"unknown exception");
            }
        });
    }
    void Add(std::thread t) {
        if (t.joinable()) threads_.push_back(std::move(t));
    }
    void JoinAll() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    static void LogThreadFailure(const wchar_t* name, const std::wstring& what) {
        try {
            LogService(std::wstring(name) + L" thread failed: " + what);
        } catch (...) {
        }
    }
    std::vector<std::thread> threads_;
};

}  // namespace

void RunServiceWorker() {
    AgentState& s = State();
    LogService(std::wstring(L"service worker started"));
    PrepareBrandingFolder();
    ThreadGroup threads;
    threads.Add(L"control pipe", ControlPipeServer);
    threads.Add(L"status pipe", StatusPipeServer);
    threads.Add(StartDiscovery(CopyAgentConfig()));

    while (!WaitForStop(0)) RunCycle();

    {
        std::lock_guard<std::mutex> lock(s.statusMutex);
        StopRemoteHost(true);
    }
    threads.JoinAll();
    LogService(std::wstring(L"service worker stopped"));
}

}  // namespace corvel
