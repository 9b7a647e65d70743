// Stop-request handlers shared by the service programs. Each program binds
// them to its own stop event and service status.
#pragma once

#include <windows.h>

#include <string>

namespace corvel {

struct ControlTarget {
    HANDLE* stopEvent = nullptr;                     // process stop event (may hold null)
    SERVICE_STATUS* serviceStatus = nullptr;         // last reported status record
    SERVICE_STATUS_HANDLE* statusHandle = nullptr;   // may hold null outside service mode
    bool consoleHandledWithoutStopEvent = false;     // agent: TRUE, update coordinator: FALSE
};

void BindControlTarget(const ControlTarget& target);

// Fills the record as every report of these services does (own process, no
// check point, no service-specific code) and reports it when a handle exists.
void ReportServiceStatus(SERVICE_STATUS& status, SERVICE_STATUS_HANDLE handle, DWORD state, DWORD accepted,
                         DWORD exitCode, DWORD waitHint);

// Sends one stop control (not waited for) and deletes the service. A service
// that does not exist counts as removed.
bool StopAndDeleteService(const std::wstring& serviceName, DWORD access);

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType);

}  // namespace corvel
