#include "corvel/service_control.h"

#include "corvel/unique_handle.h"

namespace corvel {
namespace {

ControlTarget g_target;

bool StopEventExists() {
    return g_target.stopEvent != nullptr && *g_target.stopEvent != nullptr;
}

void SetStopEvent() {
    if (StopEventExists()) ::SetEvent(*g_target.stopEvent);
}

}  // namespace

void BindControlTarget(const ControlTarget& target) { g_target = target; }

void ReportServiceStatus(SERVICE_STATUS& status, SERVICE_STATUS_HANDLE handle, DWORD state, DWORD accepted,
                         DWORD exitCode, DWORD waitHint) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = waitHint;
    if (handle != nullptr) ::SetServiceStatus(handle, &status);
}

bool StopAndDeleteService(const std::wstring& serviceName, DWORD access) {
    UniqueService manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    UniqueService service(::OpenServiceW(manager.get(), serviceName.c_str(), access));
    if (!service) return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    return ::DeleteService(service.get()) != FALSE;
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return ERROR_CALL_NOT_IMPLEMENTED;
    SERVICE_STATUS local = {};
    SERVICE_STATUS& status = g_target.serviceStatus != nullptr ? *g_target.serviceStatus : local;
    ReportServiceStatus(status, g_target.statusHandle != nullptr ? *g_target.statusHandle : nullptr,
                        SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, NO_ERROR, 5000);
    SetStopEvent();
    return NO_ERROR;
}

BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType) {
    if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_CLOSE_EVENT) return FALSE;
    if (StopEventExists()) {
        SetStopEvent();
        return TRUE;
    }
    return g_target.consoleHandledWithoutStopEvent ? TRUE : FALSE;
}

}  // namespace corvel
