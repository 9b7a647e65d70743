#include "agent_state.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "corvel/log.h"
#include "corvel/paths.h"
#include "corvel/text.h"

namespace corvel {

AgentState& State() {
    static AgentState state;
    return state;
}

InstanceNames& Names() {
    static InstanceNames names;
    return names;
}

std::wstring DefaultRemoteHostPath() { return RemoteHostPathBeside(ModuleFilePath()); }

AgentConfig LoadAgentConfig(const std::wstring& configPath) {
    return ParseAgentConfig(
        configPath,
        [&](std::wstring_view key, std::wstring_view def) { return ReadIniString(configPath, L"agent", key, def); },
        DefaultRemoteHostPath());
}

void StoreAgentConfig(const AgentConfig& config) {
    std::lock_guard<std::mutex> lock(State().configMutex);
    State().config = config;
}

AgentConfig CopyAgentConfig() {
    std::lock_guard<std::mutex> lock(State().configMutex);
    return State().config;
}

namespace {

std::int64_t TestClockOffsetNs() {
    static const std::wstring file = [] {
        const wchar_t* v = _wgetenv(L"CORVEL_AGENT_TEST_CLOCK_FILE");
        return std::wstring(v ? v : L"");
    }();
    if (file.empty()) return 0;
    FILE* f = _wfopen(file.c_str(), L"rb");
    if (!f) return 0;
    long long seconds = 0;
    if (std::fscanf(f, "%lld", &seconds) != 1) seconds = 0;
    std::fclose(f);
    return static_cast<std::int64_t>(seconds) * 1000000000LL;
}

}  // namespace

std::int64_t SteadyNowNs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + TestClockOffsetNs();
}

std::uint32_t CycleWaitMs(std::int32_t seconds) {
    static const std::uint32_t limit = [] {
        const wchar_t* v = _wgetenv(L"CORVEL_AGENT_TEST_CYCLE_MS");
        if (!v || !*v) return 0xFFFFFFFFu;
        wchar_t* end = nullptr;
        const unsigned long value = std::wcstoul(v, &end, 10);
        return (end && *end == L'\0') ? static_cast<std::uint32_t>(value) : 0xFFFFFFFFu;
    }();
    const std::uint32_t ms = static_cast<std::uint32_t>(seconds) * 1000u;
    return ms < limit ? ms : limit;
}

void LogService(const std::wstring& message) { WriteLog(L"service", message); }
void LogService(std::string_view utf8Message) { WriteLog(L"service", Utf8ToWide(utf8Message)); }

}  // namespace corvel
