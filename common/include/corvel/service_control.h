// Stop-request handlers shared by the service programs. Each program binds
// them to its own stop event and service status.
#pragma once

#include <windows.h>

namespace corvel {

struct ControlTarget {
    HANDLE* stopEvent = nullptr;                     // process stop event (may hold null)
    SERVICE_STATUS* serviceStatus = nullptr;         // last reported status record
    SERVICE_STATUS_HANDLE* statusHandle = nullptr;   // may hold null outside service mode
    bool consoleHandledWithoutStopEvent = false;     // agent: TRUE, update coordinator: FALSE
};

void BindControlTarget(const ControlTarget& target);

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType);

}  // namespace corvel
