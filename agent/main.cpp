// agent-service: command line, service install and removal, console mode and
// the service host.
#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "agent_state.h"
#include "corvel/cmdline.h"
#include "corvel/log.h"
#include "corvel/paths.h"
#include "corvel/service_control.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"
#include "worker.h"

namespace corvel {

void SelectInstance(std::wstring value) {
    const std::wstring upper = UpperAscii(value);
    if (upper != L"CLIENT" && upper != L"SERVER") throw std::runtime_error("instance must be CLIENT or SERVER");
    InstanceNames& n = Names();
    n.instance = upper;
    SetProgramInstance(upper);
    SetServerLogMode(upper == L"SERVER");
    if (upper == L"SERVER") {
        n.serviceName = L"CorvelServerService";
        n.displayName = L"Corvel网吧服务器服务";
        n.controlPipe = L"\\\\.\\pipe\\Corvel.Server.Control";
        n.statusPipe = L"\\\\.\\pipe\\Corvel.Server.Status";
    }
}

bool InstallService(const std::wstring& configPath) {
    UniqueService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return false;
    const InstanceNames& n = Names();
    const std::wstring commandLine = L"\"" + ModuleFilePath() + L"\" --service --instance " + n.instance +
                                     L" --config \"" + configPath + L"\"";
    UniqueService service(CreateServiceW(manager.get(), n.serviceName.c_str(), n.displayName.c_str(),
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                         SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr));
    if (!service) return GetLastError() == ERROR_SERVICE_EXISTS;
    std::wstring description = n.instance == L"SERVER" ? L"网吧服务器状态上报和安装协议预授权远程维护服务。"
                                                        : L"网吧客户机连接、基础诊断和受授权远程会话服务。";
    SERVICE_DESCRIPTIONW info{description.data()};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info);
    return true;
}

namespace {

bool UninstallService() {
    return StopAndDeleteService(Names().serviceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
}

void Report(DWORD state, DWORD accepted, DWORD exitCode, DWORD waitHint) {
    AgentState& s = State();
    ReportServiceStatus(s.serviceStatus, s.serviceStatusHandle, state, accepted, exitCode, waitHint);
}

constexpr DWORD kStopAndShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    AgentState& s = State();
    s.serviceStatusHandle = RegisterServiceCtrlHandlerExW(Names().serviceName.c_str(), ServiceControlHandler, nullptr);
    if (!s.serviceStatusHandle) return;
    Report(SERVICE_START_PENDING, 0, 0, 5000);
    s.serviceMode = true;
    try {
        const std::wstring path = !s.config.config_path.empty() ? s.config.config_path : DefaultConfigPath();
        s.config = LoadAgentConfig(path);
        s.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!s.stopEvent) throw std::runtime_error("CreateEvent failed");
        Report(SERVICE_RUNNING, kStopAndShutdown, 0, 0);
        RunServiceWorker();
        UniqueEvent done(s.stopEvent);
        s.stopEvent = nullptr;
        done.reset();
        Report(SERVICE_STOPPED, kStopAndShutdown, 0, 0);
    } catch (const std::exception& e) {
        WriteLog(L"service", L"startup failed: " + Utf8ToWide(e.what()));
        Report(SERVICE_STOPPED, kStopAndShutdown, ERROR_SERVICE_SPECIFIC_ERROR, 0);
    }
}

int RunConsole(const std::wstring& configPath) {
    AgentState& s = State();
    s.serviceMode = false;
    s.config = LoadAgentConfig(configPath);
    UniqueEvent stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return 1;
    s.stopEvent = stop.get();
    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    fputws(L"Corvel service console mode started. Press Ctrl+C to stop.\n", stdout);
    fflush(stdout);
    RunServiceWorker();
    s.stopEvent = nullptr;
    return 0;
}

int Main(int argc, wchar_t** argv) {
    try {
        ArgumentMap args = ParseCommandLine(argc, argv);
        const auto has = [&](const wchar_t* key) { return args.count(key) != 0; };
        SelectInstance(has(L"--instance") ? args[L"--instance"] : std::wstring(L"CLIENT"));
        const std::wstring configPath = has(L"--config") ? args[L"--config"] : DefaultConfigPath();
        if (has(L"--install")) {
            const bool ok = InstallService(configPath);
            fputws(ok ? L"Service installed.\n" : L"Service installation failed. Run as administrator.\n", stdout);
            return ok ? 0 : 1;
        }
        if (has(L"--uninstall")) {
            const bool ok = UninstallService();
            fputws(ok ? L"Service uninstalled.\n" : L"Service removal failed. Run as administrator.\n", stdout);
            return ok ? 0 : 1;
        }
        if (has(L"--console")) return RunConsole(configPath);
        if (has(L"--service")) State().config.config_path = configPath;
        std::wstring name = Names().serviceName;
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) {
            fputws(L"Start with --console for development or --install as administrator.\n", stderr);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        fputs("Startup failed: ", stderr);
        fputs(e.what(), stderr);
        fputs("\n", stderr);
        return 1;
    }
}

}  // namespace

}  // namespace corvel

int wmain(int argc, wchar_t** argv) {
    corvel::AgentState& s = corvel::State();
    corvel::BindControlTarget({&s.stopEvent, &s.serviceStatus, &s.serviceStatusHandle, true});
    return corvel::Main(argc, argv);
}
