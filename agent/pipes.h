// The tray's control pipe and the status pipe, one thread each.
#pragma once

#include <windows.h>

#include <string>

namespace corvel {

// Built-in Users may read and write the control pipe but not change its
// DACL or owner.
inline constexpr const wchar_t* kControlPipeSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;BU)";
inline constexpr const wchar_t* kStatusPipeSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)";

void ControlPipeServer();
void StatusPipeServer();
class PipeIoWatchdog;
void HandleControlRequest(HANDLE pipe, PipeIoWatchdog& watchdog);
std::string BuildStatusJson();

}  // namespace corvel
