// What the black-box tests cannot see or do from Linux on the test desktop.
//   key-state VK       prints "down=1" while the virtual key (decimal) is held, else "down=0"
//   reset-display      sets the current display mode again, which announces a display change
//   forge-display-window
//                      as any other process on the desktop may: sends the host's hidden window a
//                      creation message whose parameter points at an address nothing is mapped at,
//                      then a display change; prints "found=0" when no such window exists
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const std::wstring command = argv[1];
    if (command == L"key-state" && argc >= 3) {
        const int key = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
        std::printf("down=%d\n", (GetAsyncKeyState(key) & 0x8000) ? 1 : 0);
        return 0;
    }
    if (command == L"reset-display") {
        DEVMODEW mode{};
        mode.dmSize = sizeof mode;
        if (!EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode)) return 1;
        mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL;
        const LONG result = ChangeDisplaySettingsExW(nullptr, &mode, nullptr, 0, nullptr);
        std::printf("result=%ld\n", result);
        return result == DISP_CHANGE_SUCCESSFUL ? 0 : 1;
    }
    if (command == L"forge-display-window") {
        const HWND window = FindWindowW(L"CorvelRemoteDisplayChanges", nullptr);
        std::printf("found=%d\n", window ? 1 : 0);
        if (!window) return 1;
        CREATESTRUCTW create{};
        create.lpCreateParams = reinterpret_cast<void*>(static_cast<INT_PTR>(0x10));
        create.lpszClass = L"CorvelRemoteDisplayChanges";
        create.lpszName = L"";
        DWORD_PTR result = 0;
        SendMessageTimeoutW(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create), SMTO_ABORTIFHUNG, 5000,
                            &result);
        SendMessageTimeoutW(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1920, 1080), SMTO_ABORTIFHUNG, 5000, &result);
        return 0;
    }
    return 2;
}
