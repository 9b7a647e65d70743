// Program entry: command line, single instance per role and logon session,
// window class and the message loop.
#include <objbase.h>

#include <vector>

#include "core/tray_texts.h"
#include "corvel/unique_handle.h"
#include "tray_app.h"

namespace corvel::tray {

TrayOptions& Options() {
    static TrayOptions options;
    return options;
}

TrayStatus& Status() {
    static TrayStatus status;
    return status;
}

TrayWindowState& WindowState() {
    static TrayWindowState state;
    return state;
}

namespace {

template <typename F>
F UserFunction(const char* name) {
    HMODULE user = GetModuleHandleW(L"user32.dll");
    return user ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user, name))) : nullptr;
}

int DeviceDpi(HWND window) {
    HDC dc = GetDC(window);
    if (!dc) return 96;
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(window, dc);
    return dpi > 0 ? dpi : 96;
}

void ParseCommandLine() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return;
    std::vector<std::wstring> arguments;
    for (int i = 1; i < count; ++i) arguments.emplace_back(argv[i]);
    LocalFree(argv);
    ApplyTrayArguments(arguments, Options(), Status());
}

}  // namespace

void EnableDpiAwareness() {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    using SetAware = BOOL(WINAPI*)();
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    if (auto set = UserFunction<SetContext>("SetProcessDpiAwarenessContext")) {
        if (set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
    }
    if (auto aware = UserFunction<SetAware>("SetProcessDPIAware")) aware();
}

int SystemDpi() {
    using GetSystem = UINT(WINAPI*)();
    if (auto get = UserFunction<GetSystem>("GetDpiForSystem")) {
        if (const UINT dpi = get(); dpi > 0) return static_cast<int>(dpi);
    }
    return DeviceDpi(nullptr);
}

int WindowDpi(HWND window) {
    using GetWindow = UINT(WINAPI*)(HWND);
    if (auto get = UserFunction<GetWindow>("GetDpiForWindow")) {
        if (const UINT dpi = get(window); dpi > 0) return static_cast<int>(dpi);
    }
    return DeviceDpi(window);
}

BOOL AdjustWindowRectForDpi(RECT* rect, DWORD style, BOOL hasMenu, DWORD exStyle, int dpi) {
    using Adjust = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    if (auto adjust = UserFunction<Adjust>("AdjustWindowRectExForDpi")) {
        return adjust(rect, style, hasMenu, exStyle, static_cast<UINT>(dpi));
    }
    return AdjustWindowRectEx(rect, style, hasMenu, exStyle);
}

}  // namespace corvel::tray

namespace {
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    using namespace corvel::tray;
    EnableDpiAwareness();
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WindowState().comReady = SUCCEEDED(com);
    ParseCommandLine();
    const TrayOptions& options = Options();

    const std::wstring mutexName = L"Local\\CorvelTray-" + options.instanceRole;
    corvel::UniqueMutex mutex(CreateMutexW(nullptr, FALSE, mutexName.c_str()));
    if (!mutex) return 1;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (!options.startup) {
            const std::wstring title = DefaultWindowTitle(options.serverInstance(), Status().isCashier);
            if (HWND running = FindWindowW(kWindowClass, title.c_str())) {
                ShowWindow(running, SW_SHOWNORMAL);
                SetForegroundWindow(running);
            }
        }
        return 0;
    }

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TrayWindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(nullptr, IDI_SHIELD);
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc)) return 1;

    const int dpi = SystemDpi();
    RECT outer{0, 0, Scale(layout::kClientWidth, dpi), Scale(layout::kClientHeight, dpi)};
    AdjustWindowRectForDpi(&outer, kWindowStyle, FALSE, 0, dpi);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    const std::wstring title = ProvisionalTitle(options.serverInstance());
    HWND window = CreateWindowExW(0, kWindowClass, title.c_str(), kWindowStyle, left,
                                  top, width, height, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    ShowWindow(window, options.startup ? SW_HIDE : showCommand);
    UpdateWindow(window);

    MSG msg{};
    int code = 0;
    while (true) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            code = static_cast<int>(msg.wParam);
            break;
        }
        if (got == -1) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    mutex.reset();
    if (WindowState().comReady) CoUninitialize();
    return code;
}
