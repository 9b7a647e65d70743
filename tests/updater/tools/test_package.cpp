// A stand-in update package. Behaviour comes from the environment it
// inherits from the coordinator:
//   CORVEL_TEST_PACKAGE_RECORD   file that gets the command line (UTF-8, one line per run)
//   CORVEL_TEST_PACKAGE_FOLDER_RECORD  file that gets the names in the package's own folder
//                                (UTF-8, one line per run, the names separated by '/')
//   CORVEL_TEST_PACKAGE_EXIT     exit code, unsigned decimal (default 0)
//   CORVEL_TEST_PACKAGE_SLEEP_MS time to stay alive first (default 0)
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring Env(const wchar_t* name) {
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return (n > 0 && n < 1024) ? std::wstring(buffer, n) : std::wstring();
}

void Record(const std::wstring& path, const std::wstring& text) {
    if (path.empty()) return;
    const std::wstring line = text + L"\n";
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), size, nullptr,
                        nullptr);
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// What the loader would find beside the program.
std::wstring OwnFolderNames() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, n);
    folder.resize(folder.find_last_of(L'\\') + 1);
    std::wstring names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        names += (names.empty() ? L"" : L"/") + name;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

}  // namespace

int wmain() {
    Record(Env(L"CORVEL_TEST_PACKAGE_RECORD"), GetCommandLineW());
    const std::wstring folderRecord = Env(L"CORVEL_TEST_PACKAGE_FOLDER_RECORD");
    if (!folderRecord.empty()) Record(folderRecord, OwnFolderNames());
    const std::wstring sleepMs = Env(L"CORVEL_TEST_PACKAGE_SLEEP_MS");
    if (!sleepMs.empty()) Sleep(static_cast<DWORD>(std::wcstoul(sleepMs.c_str(), nullptr, 10)));
    const std::wstring code = Env(L"CORVEL_TEST_PACKAGE_EXIT");
    ExitProcess(code.empty() ? 0u : static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 10)));
}
