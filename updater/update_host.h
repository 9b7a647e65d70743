// Process-wide state of the update coordinator: role, service names, the
// service configuration and the stop event, plus the service host entry.
#pragma once

#include <string>

#include <windows.h>

#include "core/update_rules.h"

namespace corvel::update {

const std::wstring& Role();
const std::wstring& ServiceName();
const std::wstring& DisplayName();

// Throws "instance must be CLIENT or SERVER".
void SelectInstance(std::wstring value);

UpdateConfig& ServiceConfig();

// The stop event the control handlers set; null when none exists.
HANDLE StopEvent();

// Creates the manual-reset stop event for one run of the loop and binds the
// control handlers to it; closes it (after unbinding) on destruction.
class StopEventScope {
public:
    StopEventScope();
    ~StopEventScope();
    StopEventScope(const StopEventScope&) = delete;
    StopEventScope& operator=(const StopEventScope&) = delete;
    bool created() const;
};

bool InstallService(const std::wstring& configPath);
// Exit code of --uninstall.
int UninstallService();
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);

int UpdaterMain(int argc, wchar_t** argv);

}  // namespace corvel::update
