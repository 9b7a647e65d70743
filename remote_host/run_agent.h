// The remote host's start-up and shutdown around its main loop.
#pragma once

#include <string>

#include <windows.h>

#include "corvel/unique_handle.h"

namespace corvel::remote {

// Per-monitor DPI awareness, with the older fallbacks; never fails.
void EnableDpiAwareness();

// The session's manual-reset stop event; none when it cannot be created or
// already exists (a host for this session runs already).
UniqueEvent CreateStopEvent(const std::string& sessionId);

// Serves one session; throws std::runtime_error on start-up failures.
void RunAgent(const std::wstring& configPath, const std::string& sessionId);

LRESULT CALLBACK DisplayChangeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace corvel::remote
