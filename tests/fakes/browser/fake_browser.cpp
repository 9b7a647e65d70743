// Stand-in web browser for the URL schemes of a test prefix: appends the
// address it was asked to open as one line to the record file.
//   fake-browser RECORD URL
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring line = std::wstring(argv[2]) + L"\n";
    char bytes[8192];
    const int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes, sizeof bytes,
                                      nullptr, nullptr);
    HANDLE f = CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE || n <= 0) return 1;
    DWORD written = 0;
    WriteFile(f, bytes, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(f);
    return 0;
}
