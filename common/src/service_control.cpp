#include "corvel/service_control.h"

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

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return ERROR_CALL_NOT_IMPLEMENTED;
    SERVICE_STATUS local = {};
    SERVICE_STATUS& status = g_target.serviceStatus != nullptr ? *g_target.serviceStatus : local;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_STOP_PENDING;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwWaitHint = 5000;
    if (g_target.statusHandle != nullptr && *g_target.statusHandle != nullptr) {
        ::SetServiceStatus(*g_target.statusHandle, &status);
    }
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
