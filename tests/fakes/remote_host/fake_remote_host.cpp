// Stand-in for corvel-remote-host in the agent's tests. It records its
// command line and behaves toward the agent like the real host: it owns the
// stop event of its --session and leaves when the event is set.
//
// [fake_remote_host] in the --config file:
//   mode   = obey (default) | ignore (never looks at the event) | exit (ends at once)
//   record = file the lines go to (default: the config path + ".remote-host.log")
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>

#include "corvel/text.h"

namespace {

std::string Utf8(std::wstring_view w) { return corvel::WideToUtf8(w); }

std::wstring Ini(const std::wstring& file, const wchar_t* key, const std::wstring& def) {
    wchar_t buf[1024] = {};
    GetPrivateProfileStringW(L"fake_remote_host", key, def.c_str(), buf, 1024, file.c_str());
    return buf;
}

void Record(const std::wstring& file, const std::string& line) {
    HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

}  // namespace

int wmain() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring config, session;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::wstring(argv[i]) == L"--config") config = argv[i + 1];
        if (std::wstring(argv[i]) == L"--session") session = argv[i + 1];
    }
    const std::wstring record = Ini(config, L"record", config + L".remote-host.log");
    const std::wstring mode = Ini(config, L"mode", L"obey");
    // "<event> <pid> <tick ms>[ <command line>]"
    const std::string pid = std::to_string(GetCurrentProcessId());
    const auto tag = [&](const char* event) { return std::string(event) + " " + pid + " " + std::to_string(GetTickCount64()); };
    Record(record, tag("start") + " " + Utf8(GetCommandLineW()));
    if (mode == L"exit") {
        Record(record, tag("exited"));
        return 0;
    }
    const std::wstring name = L"Global\\Corvel.Remote.Stop." + session;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!stop) return 2;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        Record(record, tag("duplicate"));
        return 2;
    }
    if (mode == L"ignore") {
        Sleep(INFINITE);
    }
    WaitForSingleObject(stop, INFINITE);
    Record(record, tag("stopped"));
    CloseHandle(stop);
    return 0;
}
