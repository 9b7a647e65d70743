#include "update_host.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "check_loop.h"
#include "corvel/cmdline.h"
#include "corvel/log.h"
#include "corvel/paths.h"
#include "corvel/service_control.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"
#include "update_config.h"

namespace corvel::update {

namespace {

struct ProcessState {
    std::wstring role = L"CLIENT";
    std::wstring serviceName = L"CorvelClientUpdateService";
    std::wstring displayName = L"Corvel客户机更新协调服务";
    UpdateConfig serviceConfig;
    HANDLE stopEvent = nullptr;  // owned by the live StopEventScope
    SERVICE_STATUS serviceStatus{SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
};

ProcessState& State() {
    static ProcessState state;
    return state;
}

void BindHandlers() {
    ProcessState& s = State();
    BindControlTarget(ControlTarget{&s.stopEvent, &s.serviceStatus, &s.statusHandle, false});
}

void ReportStatus(DWORD state, DWORD accepted, DWORD exitCode, DWORD waitHint) {
    ProcessState& s = State();
    ReportServiceStatus(s.serviceStatus, s.statusHandle, state, accepted, exitCode, waitHint);
}

constexpr DWORD kStopAndShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

std::wstring ArgumentOr(const ArgumentMap& args, const wchar_t* name, std::wstring fallback) {
    auto it = args.find(name);
    return it == args.end() ? fallback : it->second;
}

}  // namespace

const std::wstring& Role() { return State().role; }
const std::wstring& ServiceName() { return State().serviceName; }
const std::wstring& DisplayName() { return State().displayName; }
UpdateConfig& ServiceConfig() { return State().serviceConfig; }
HANDLE StopEvent() { return State().stopEvent; }

void SelectInstance(std::wstring value) {
    const std::wstring role = ToUpper(std::move(value));
    if (role != L"CLIENT" && role != L"SERVER") throw std::runtime_error("instance must be CLIENT or SERVER");
    ProcessState& s = State();
    s.role = role;
    SetProgramInstance(role);
    SetServerLogMode(role == L"SERVER");
    if (role == L"SERVER") {
        s.serviceName = L"CorvelServerUpdateService";
        s.displayName = L"Corvel网吧服务器更新协调服务";
    }
}

StopEventScope::StopEventScope() {
    State().stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BindHandlers();
}

StopEventScope::~StopEventScope() {
    // Handlers see "none" before the handle goes away.
    HANDLE event = std::exchange(State().stopEvent, nullptr);
    UniqueEvent owner(event);
}

bool StopEventScope::created() const { return State().stopEvent != nullptr; }

bool InstallService(const std::wstring& configPath) {
    UniqueService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return false;
    const std::wstring commandLine = L"\"" + ModuleFilePath() + L"\" --service --instance " + Role() +
                                     L" --config \"" + configPath + L"\"";
    UniqueService service(CreateServiceW(manager.get(), ServiceName().c_str(), DisplayName().c_str(),
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                         SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr));
    if (!service) return GetLastError() == ERROR_SERVICE_EXISTS;
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
    std::wstring description = L"负责Corvel签名版本和应急补丁的检查、校验、隔离执行与结果上报。";
    SERVICE_DESCRIPTIONW text{description.data()};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    return true;
}

int UninstallService() { return StopAndDeleteService(ServiceName(), DELETE | SERVICE_STOP) ? 0 : 1; }

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    ProcessState& s = State();
    BindHandlers();
    s.statusHandle = RegisterServiceCtrlHandlerExW(s.serviceName.c_str(), ServiceControlHandler, nullptr);
    if (!s.statusHandle) return;
    ReportStatus(SERVICE_START_PENDING, 0, 0, 5000);
    try {
        s.serviceConfig = LoadUpdateConfig(s.serviceConfig.config_path);
        StopEventScope stop;
        if (!stop.created()) throw std::runtime_error("CreateEvent failed");
        ReportStatus(SERVICE_RUNNING, kStopAndShutdown, 0, 0);
        RunCoordinatorLoop();
    } catch (const std::exception& e) {
        WriteLog(L"updater", L"startup failed: " + Utf8ToWide(e.what()));
        ReportStatus(SERVICE_STOPPED, kStopAndShutdown, ERROR_SERVICE_SPECIFIC_ERROR, 0);
        return;
    }
    ReportStatus(SERVICE_STOPPED, kStopAndShutdown, 0, 0);
}

int UpdaterMain(int argc, wchar_t** argv) {
    try {
        const ArgumentMap args = ParseCommandLine(argc, argv);
        SelectInstance(ArgumentOr(args, L"--instance", L"CLIENT"));
        const std::wstring configPath = ArgumentOr(args, L"--config", DefaultConfigPath());
        if (args.count(L"--install")) return InstallService(configPath) ? 0 : 1;
        if (args.count(L"--uninstall")) return UninstallService();
        if (args.count(L"--once")) {
            RunUpdateCheck(LoadUpdateConfig(configPath));
            return 0;
        }
        if (args.count(L"--console")) {
            ServiceConfig() = LoadUpdateConfig(configPath);
            StopEventScope stop;
            if (!stop.created()) return 1;
            SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
            std::fputws(L"Corvel update coordinator started. Press Ctrl+C to stop.\n", stdout);
            std::fflush(stdout);
            RunCoordinatorLoop();
            return 0;
        }
        if (args.count(L"--service")) ServiceConfig().config_path = configPath;
        std::wstring name = ServiceName();
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
        return StartServiceCtrlDispatcherW(table) ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Updater startup failed: %s\n", e.what());
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace corvel::update
