// The status window's procedure and the notification-area shell.
#include <windowsx.h>

#include <cwchar>

#include "core/tray_texts.h"
#include "tray_app.h"

namespace corvel::tray {
namespace {

bool Inside(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

void AskForRoundedCorners(HWND window) {
    using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
    if (!dwm) return;
    if (auto set = reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")))) {
        const DWORD round = 2;  // DWMWCP_ROUND for DWMWA_WINDOW_CORNER_PREFERENCE (33)
        set(window, 33, &round, sizeof round);
    }
    FreeLibrary(dwm);
}

void AddNotifyIcon(HWND window) {
    NOTIFYICONDATAW& icon = WindowState().notifyIcon;
    icon = NOTIFYICONDATAW{};
    icon.cbSize = sizeof icon;
    icon.hWnd = window;
    icon.uID = 1;
    icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon.uCallbackMessage = WM_TRAY_ICON;
    icon.hIcon = LoadIconW(nullptr, IDI_SHIELD);
    wcsncpy(icon.szTip, L"Corvel · 客户机安全中心", sizeof icon.szTip / sizeof icon.szTip[0] - 1);
    Shell_NotifyIconW(NIM_ADD, &icon);
}

void HideToTray(HWND window) {
    ShowWindow(window, SW_HIDE);
    ShowTrayBalloon();
}

void OnMouseMove(HWND window, int x, int y) {
    TrayWindowState& w = WindowState();
    const bool refresh = Inside(w.refreshButtonRect, x, y);
    const bool stop = Status().remoteActive && Inside(w.stopButtonRect, x, y);
    if (refresh != w.refreshHover || stop != w.stopHover) {
        w.refreshHover = refresh;
        w.stopHover = stop;
        InvalidateRect(window, nullptr, FALSE);
    }
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
    TrackMouseEvent(&track);
    SetCursor(LoadCursorW(nullptr, (refresh || stop) ? IDC_HAND : IDC_ARROW));
}

}  // namespace

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TrayWindowState& w = WindowState();
    switch (message) {
        case WM_CREATE:
            w.dpi = WindowDpi(window);
            CreateUiFonts();
            AskForRoundedCorners(window);
            AddNotifyIcon(window);
            SetTimer(window, kPollTimer, 5000, nullptr);
            RefreshStatus(window);
            return 0;
        case WM_DESTROY:
            KillTimer(window, kPollTimer);
            if (w.notifyIcon.hWnd == window) Shell_NotifyIconW(NIM_DELETE, &w.notifyIcon);
            w.notifyIcon = NOTIFYICONDATAW{};
            DeleteUiFonts();
            if (w.logoBitmap) DeleteObject(w.logoBitmap);
            w.logoBitmap = nullptr;
            PostQuitMessage(0);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(window, &ps);
            RECT client;
            GetClientRect(window, &client);
            PaintStatusWindow(dc, client);
            EndPaint(window, &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_CLOSE:
            if (!w.exiting) {
                HideToTray(window);
                return 0;
            }
            break;
        case WM_KEYDOWN:
            if (wParam == VK_F5) {
                RefreshStatus(window);
                return 0;
            }
            if (wParam == VK_ESCAPE) {
                HideToTray(window);
                return 0;
            }
            break;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDM_TRAY_OPEN) {
                ShowStatusWindow(window);
                return 0;
            }
            if (LOWORD(wParam) == IDM_TRAY_EXIT) {
                w.exiting = true;
                DestroyWindow(window);
                return 0;
            }
            break;
        case WM_TIMER:
            if (wParam == kPollTimer) RefreshStatus(window);
            if (wParam == kCountdownTimer) OnCountdownTimer(window);
            return 0;
        case WM_MOUSEMOVE:
            OnMouseMove(window, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
            return 0;
        case WM_MOUSELEAVE:
            w.refreshHover = false;
            w.stopHover = false;
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        case WM_LBUTTONUP: {
            const int x = GET_X_LPARAM(lParam);
            const int y = GET_Y_LPARAM(lParam);
            if (Status().isCashier && Inside(w.portalButtonRect, x, y)) {
                PostMessageW(window, WM_TRAY_PORTAL_REQUEST, 0, 0);
                return 0;
            }
            if (Inside(w.refreshButtonRect, x, y)) {
                RefreshStatus(window);
                return 0;
            }
            if (Status().remoteActive && Inside(w.stopButtonRect, x, y)) {
                StartStopAction(window);
                return 0;
            }
            break;
        }
        case WM_DPICHANGED: {
            w.dpi = HIWORD(wParam);
            CreateUiFonts();
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        }
        default:
            if (message == WM_TRAY_PORTAL_REQUEST) {
                StartPortalRequest(window);
                return 0;
            }
            if (message == WM_TRAY_CONSENT) {
                ShowConsentPrompt(window);
                return 0;
            }
            if (message == WM_TRAY_ICON) {
                switch (LOWORD(lParam)) {
                    case WM_LBUTTONUP:
                    case WM_LBUTTONDBLCLK:
                        ShowStatusWindow(window);
                        break;
                    case WM_RBUTTONUP:
                    case WM_CONTEXTMENU:
                        ShowTrayMenu(window);
                        break;
                    default:
                        break;
                }
                return 0;
            }
            if (message == WM_TRAY_COMMAND_RESULT) {
                OnCommandResult(window, wParam, lParam);
                return 0;
            }
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void UpdateTitleAndTip(HWND window) {
    NOTIFYICONDATAW& icon = WindowState().notifyIcon;
    if (!icon.hWnd) return;
    const std::wstring title = WindowTitle(Status());
    const std::size_t room = sizeof icon.szTip / sizeof icon.szTip[0] - 1;
    wcsncpy(icon.szTip, title.c_str(), room);
    icon.szTip[room] = L'\0';
    icon.uFlags = NIF_TIP;
    Shell_NotifyIconW(NIM_MODIFY, &icon);
    SetWindowTextW(window, title.c_str());
}

void ShowStatusWindow(HWND window) {
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window);
}

void ShowTrayBalloon() {
    TrayWindowState& w = WindowState();
    if (w.balloonShown || !w.notifyIcon.hWnd) return;
    const Balloon balloon = TrayBalloon(IsServerRole(Status()));
    NOTIFYICONDATAW& icon = w.notifyIcon;
    icon.uFlags = NIF_INFO;
    icon.dwInfoFlags = NIIF_INFO;
    wcsncpy(icon.szInfoTitle, balloon.title.c_str(), sizeof icon.szInfoTitle / sizeof icon.szInfoTitle[0] - 1);
    wcsncpy(icon.szInfo, balloon.text.c_str(), sizeof icon.szInfo / sizeof icon.szInfo[0] - 1);
    Shell_NotifyIconW(NIM_MODIFY, &icon);
    w.balloonShown = true;
}

void ShowTrayMenu(HWND window) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    const std::wstring open = MenuOpenItem(Status());
    const std::wstring exit = MenuExitItem(IsServerRole(Status()));
    AppendMenuW(menu, MF_STRING, IDM_TRAY_OPEN, open.c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_TRAY_EXIT, exit.c_str());
    POINT at{};
    GetCursorPos(&at);
    SetForegroundWindow(window);
    TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    DestroyMenu(menu);
}

}  // namespace corvel::tray
