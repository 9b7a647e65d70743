// Prints "down=1" while the given virtual key is held on the input desktop,
// else "down=0": how the black-box tests see what the remote host holds.
//   key-state <virtual key in decimal>
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const int key = static_cast<int>(std::wcstol(argv[1], nullptr, 10));
    std::printf("down=%d\n", (GetAsyncKeyState(key) & 0x8000) ? 1 : 0);
    return 0;
}
