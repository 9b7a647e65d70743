// What the black-box tests cannot see or do from Linux on the test desktop.
//   key-state VK       prints "down=1" while the virtual key (decimal) is held, else "down=0"
//   reset-display      sets the current display mode again, which announces a display change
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
    return 2;
}
