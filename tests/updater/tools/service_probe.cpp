// Reads what the service manager knows about a service, for black-box tests.
//   service-probe config NAME     display, binary, start type, delayed flag, description
//   service-probe status NAME     state, exit code, service-specific code
//   service-probe start NAME
//   service-probe wait NAME STATE TIMEOUT_MS   until the state is reached (exit 1 on time-out)
//   service-probe stop NAME
// Output: key=value lines, UTF-8.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

void Out(const std::wstring& line) {
    const std::wstring text = line + L"\n";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                        nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

struct Handle {
    SC_HANDLE h = nullptr;
    ~Handle() {
        if (h) CloseServiceHandle(h);
    }
};

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                                &needed) != 0;
}

void PrintStatus(const SERVICE_STATUS_PROCESS& s) {
    Out(L"state=" + std::to_wstring(s.dwCurrentState));
    Out(L"exit=" + std::to_wstring(s.dwWin32ExitCode));
    Out(L"specific=" + std::to_wstring(s.dwServiceSpecificExitCode));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring command = argv[1];
    Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.h) return 3;
    Handle service{OpenServiceW(manager.h, argv[2], SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START |
                                                       SERVICE_STOP)};
    if (!service.h) {
        Out(L"open_error=" + std::to_wstring(GetLastError()));
        return 4;
    }
    if (command == L"config") {
        DWORD needed = 0;
        QueryServiceConfigW(service.h, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed + 16);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(service.h, config, static_cast<DWORD>(buffer.size()), &needed)) return 5;
        Out(L"display=" + std::wstring(config->lpDisplayName ? config->lpDisplayName : L""));
        Out(L"binary=" + std::wstring(config->lpBinaryPathName ? config->lpBinaryPathName : L""));
        Out(L"type=" + std::to_wstring(config->dwServiceType));
        Out(L"start=" + std::to_wstring(config->dwStartType));
        Out(L"error_control=" + std::to_wstring(config->dwErrorControl));
        Out(L"account=" + std::wstring(config->lpServiceStartName ? config->lpServiceStartName : L""));
        SERVICE_DELAYED_AUTO_START_INFO delayed{};
        if (QueryServiceConfig2W(service.h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                 reinterpret_cast<BYTE*>(&delayed), sizeof(delayed), &needed)) {
            Out(L"delayed=" + std::to_wstring(delayed.fDelayedAutostart ? 1 : 0));
        } else {
            Out(L"delayed_error=" + std::to_wstring(GetLastError()));
        }
        std::vector<BYTE> description(8192);
        if (QueryServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, description.data(),
                                 static_cast<DWORD>(description.size()), &needed)) {
            auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data());
            Out(L"description=" + std::wstring(d->lpDescription ? d->lpDescription : L""));
        }
        return 0;
    }
    if (command == L"status") {
        SERVICE_STATUS_PROCESS status{};
        if (!QueryStatus(service.h, status)) return 5;
        PrintStatus(status);
        return 0;
    }
    if (command == L"start") {
        if (!StartServiceW(service.h, 0, nullptr)) {
            Out(L"start_error=" + std::to_wstring(GetLastError()));
            return 5;
        }
        return 0;
    }
    if (command == L"stop") {
        SERVICE_STATUS status{};
        if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
            Out(L"stop_error=" + std::to_wstring(GetLastError()));
            return 5;
        }
        return 0;
    }
    if (command == L"wait" && argc >= 5) {
        const DWORD wanted = std::wcstoul(argv[3], nullptr, 10);
        const DWORD timeout = std::wcstoul(argv[4], nullptr, 10);
        const DWORD start = GetTickCount();
        SERVICE_STATUS_PROCESS status{};
        // The service manager offers no change notification under Wine.
        while (QueryStatus(service.h, status)) {
            if (status.dwCurrentState == wanted) {
                PrintStatus(status);
                return 0;
            }
            if (GetTickCount() - start > timeout) break;
            Sleep(20);
        }
        PrintStatus(status);
        return 1;
    }
    return 2;
}
