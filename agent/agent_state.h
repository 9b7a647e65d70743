// The agent's one process-wide state, shared by the worker, the pipe
// threads and the discovery thread. Lock order: statusMutex, then configMutex.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/agent_config.h"
#include "core/agent_text.h"
#include "corvel/unique_handle.h"

namespace corvel {

struct AgentState {
    HANDLE stopEvent = nullptr;
    SERVICE_STATUS_HANDLE serviceStatusHandle = nullptr;
    SERVICE_STATUS serviceStatus{};
    std::atomic<bool> remoteActive{false};
    std::atomic<bool> heartbeatOnline{false};
    bool serviceMode = false;
    std::mutex statusMutex;
    std::mutex configMutex;
    // Guarded by statusMutex.
    UniqueProcess remoteHostProcess;
    std::string launchedSessionId;
    std::string announcedSessionId;
    std::string locallyStoppedSessionId;
    std::string pendingRequestId;
    std::string pendingTechnicianName;
    std::string pendingProblemDescription;
    std::string pendingExpiresAt;
    std::string autoApprovedRequestId;
    std::string brandingProductName = "Corvel";
    std::string brandingLogoPath;
    std::int64_t brandingLogoVersion = 0;
    std::int64_t lastLaunchNs = 0;
    std::string centerError;
    // Worker thread only.
    std::int64_t nextSessionRefreshNs = 0;
    // Guarded by configMutex.
    AgentConfig config;
};

AgentState& State();

// Names fixed by the instance.
struct InstanceNames {
    std::wstring instance = L"CLIENT";
    std::wstring serviceName = L"CorvelService";
    std::wstring displayName = L"Corvel客户机服务";
    std::wstring controlPipe = L"\\\\.\\pipe\\Corvel.Control";
    std::wstring statusPipe = L"\\\\.\\pipe\\Corvel.Status";
};
InstanceNames& Names();

AgentConfig LoadAgentConfig(const std::wstring& configPath);
std::wstring DefaultRemoteHostPath();
void StoreAgentConfig(const AgentConfig& config);
AgentConfig CopyAgentConfig();

// Monotonic nanoseconds. Test builds and product are the same binary: the
// reading is shifted only when CORVEL_AGENT_TEST_CLOCK_FILE names a file
// holding a number of seconds, which lets tests cross a 10 h schedule.
std::int64_t SteadyNowNs();

// The pause after a heartbeat cycle, in milliseconds. CORVEL_AGENT_TEST_CYCLE_MS
// (read once) can only shorten it, so tests run many cycles quickly.
std::uint32_t CycleWaitMs(std::int32_t seconds);

void LogService(const std::wstring& message);
void LogService(std::string_view utf8Message);

}  // namespace corvel
