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

// Wakes a pipe thread blocked in its connect; it sees the stop event and ends.
void UnblockControlPipe() {
    UniqueFile pipe(CreateFileW(Names().controlPipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                0, nullptr));
    if (!pipe) return;
    DWORD written = 0;
    WriteFile(pipe.get(), "STATUS", 6, &written, nullptr);
}

void UnblockStatusPipe() {
    UniqueFile pipe(CreateFileW(Names().statusPipe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!pipe) return;
    char buffer[512];
    DWORD read = 0;
    ReadFile(pipe.get(), buffer, sizeof buffer, &read, nullptr);
}

// The worker's threads. A pipe thread that was between two instances when
// the wake-up connection was tried would block in its next connect, so the
// wake-up is repeated until the thread has ended.
class ThreadGroup {
public:
    ~ThreadGroup() {
        // Reached with threads left only when a later start failed.
        if (!entries_.empty()) {
            SetEvent(State().stopEvent);
            JoinAll();
        }
    }
    void Add(void (*body)(), void (*wake)()) {
        Entry e;
        e.done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!e.done) throw std::runtime_error("CreateEvent failed");
        HANDLE done = e.done.get();
        e.wake = wake;
        e.thread = std::thread([body, done] {
            try {
                body();
            } catch (...) {
            }
            SetEvent(done);
        });
        entries_.push_back(std::move(e));
    }
    void Add(std::thread t) {
        if (!t.joinable()) return;
        Entry e;
        e.thread = std::move(t);
        entries_.push_back(std::move(e));
    }
    void JoinAll() {
        for (auto& e : entries_) {
            if (e.wake) {
                do {
                    e.wake();
                } while (WaitForSingleObject(e.done.get(), 100) == WAIT_TIMEOUT);
            }
        }
        for (auto& e : entries_) e.thread.join();
        entries_.clear();
    }

private:
    struct Entry {
        std::thread thread;
        UniqueEvent done;
        void (*wake)() = nullptr;
    };
    std::vector<Entry> entries_;
};

}  // namespace

void RunServiceWorker() {
    AgentState& s = State();
    LogService(std::wstring(L"service worker started"));
    ThreadGroup threads;
    threads.Add(ControlPipeServer, UnblockControlPipe);
    threads.Add(StatusPipeServer, UnblockStatusPipe);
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
