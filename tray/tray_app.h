// The tray program's process-wide state and the pieces of its window.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/tray_layout.h"
#include "core/tray_status.h"

namespace corvel::tray {

// Window messages. All lie in the application range, so no system message
// and no other program's use of a low number can be taken for them.
inline constexpr UINT WM_TRAY_CONSENT = WM_APP + 1;
inline constexpr UINT WM_TRAY_ICON = WM_APP + 2;
inline constexpr UINT WM_TRAY_PORTAL_REQUEST = WM_APP + 3;
// wParam: the command kind, lParam: its serial; the reply waits in a slot.
inline constexpr UINT WM_TRAY_COMMAND_RESULT = WM_APP + 30;

inline constexpr UINT IDM_TRAY_OPEN = 1001;
inline constexpr UINT IDM_TRAY_EXIT = 1002;
inline constexpr UINT_PTR kPollTimer = 1;
inline constexpr UINT_PTR kCountdownTimer = 2;
inline constexpr wchar_t kWindowClass[] = L"CorvelTrayWindow";

struct TrayWindowState {
    int dpi = 96;
    HFONT fonts[7] = {};
    HBITMAP logoBitmap = nullptr;
    std::wstring logoLoadedPath;
    std::int64_t logoLoadedVersion = 0;
    NOTIFYICONDATAW notifyIcon{};
    bool balloonShown = false;
    bool exiting = false;
    RECT refreshButtonRect{}, stopButtonRect{}, portalButtonRect{};
    bool refreshHover = false, stopHover = false;
    std::atomic<bool> portalBusy{false};
    ConsentTracker consent;
    bool comReady = false;
};

TrayOptions& Options();
TrayStatus& Status();
TrayWindowState& WindowState();

// DPI functions looked up at run time.
void EnableDpiAwareness();
int SystemDpi();
int WindowDpi(HWND window);
BOOL AdjustWindowRectForDpi(RECT* rect, DWORD style, BOOL hasMenu, DWORD exStyle, int dpi);

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void UpdateTitleAndTip(HWND window);
void ShowStatusWindow(HWND window);
void ShowTrayBalloon();
void ShowTrayMenu(HWND window);

// One command on the role's control pipe; empty on any failure, on a reply
// longer than 4095 bytes, and when the pipe's server is not the role's
// agent service.
std::string PipeTransact(const std::string& command);

void RefreshStatus(HWND window);

// Consent and actions.
void ShowConsentPrompt(HWND window);
void OnCountdownTimer(HWND window);
void StartStopAction(HWND window);
void StartPortalRequest(HWND window);
void OnCommandResult(HWND window, WPARAM kind, LPARAM serial);

// Painting.
void PaintStatusWindow(HDC dc, const RECT& clientRect);
void CreateUiFonts();
void DeleteUiFonts();
void RefreshLogo();

}  // namespace corvel::tray
