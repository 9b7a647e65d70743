// Helper program for the common runtime's tests: writes log lines at a fixed
// time from its own process, hosts a service that uses the shared control
// handler, and reports the path safety check.
//
//   common_test_driver log client|server YYYY-MM-DD TAG COUNT [START-EVENT]
//   common_test_driver safe PATH           prints "safe" or "unsafe"
//   common_test_driver service NAME        run by the service control manager;
//                                          sets the event Global\NAME.Running once running
//                                          and waits for Global\NAME.Release after the stop
#include <cstdio>
#include <cwchar>
#include <string>

#include <windows.h>

#include "corvel/log.h"
#include "corvel/service_control.h"
#include "corvel/unique_handle.h"

namespace {

SYSTEMTIME g_fixedTime = {};

void FixedClock(SYSTEMTIME* now) { *now = g_fixedTime; }

int RunLog(int argc, wchar_t** argv) {
    if (argc < 6) return 2;
    corvel::SetServerLogMode(std::wcscmp(argv[2], L"server") == 0);
    unsigned year = 0, month = 0, day = 0;
    if (std::swscanf(argv[3], L"%u-%u-%u", &year, &month, &day) != 3) return 2;
    g_fixedTime.wYear = static_cast<WORD>(year);
    g_fixedTime.wMonth = static_cast<WORD>(month);
    g_fixedTime.wDay = static_cast<WORD>(day);
    g_fixedTime.wHour = 7;
    g_fixedTime.wMinute = 8;
    g_fixedTime.wSecond = 9;
    corvel::SetLogClock(&FixedClock);
    const std::wstring tag = argv[4];
    const long count = std::wcstol(argv[5], nullptr, 10);
    if (argc > 6) {
        corvel::UniqueEvent start(::OpenEventW(SYNCHRONIZE, FALSE, argv[6]));
        if (!start || ::WaitForSingleObject(start.get(), 30000) != WAIT_OBJECT_0) return 3;
    }
    for (long i = 0; i < count; ++i) {
        corvel::WriteLog(L"service", tag + L" " + std::to_wstring(i) + L" 中文内容 " + std::wstring(100, L'x'));
    }
    return 0;
}

// Service host: the shared handler acts on these.
HANDLE g_stopEvent = nullptr;
SERVICE_STATUS g_status = {};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
std::wstring g_serviceName;

void WINAPI ServiceMain(DWORD, wchar_t**) {
    corvel::UniqueEvent stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_stopEvent = stop.get();
    corvel::BindControlTarget({&g_stopEvent, &g_status, &g_statusHandle, false});
    g_statusHandle = ::RegisterServiceCtrlHandlerExW(g_serviceName.c_str(), &corvel::ServiceControlHandler, nullptr);
    if (g_statusHandle == nullptr) return;
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = SERVICE_RUNNING;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    ::SetServiceStatus(g_statusHandle, &g_status);
    corvel::UniqueEvent running(::OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Global\\" + g_serviceName + L".Running").c_str()));
    if (running) ::SetEvent(running.get());
    ::WaitForSingleObject(g_stopEvent, INFINITE);
    // The test reads the pending state before the service ends.
    corvel::UniqueEvent release(::OpenEventW(SYNCHRONIZE, FALSE, (L"Global\\" + g_serviceName + L".Release").c_str()));
    if (release) ::WaitForSingleObject(release.get(), 20000);
    g_status.dwCurrentState = SERVICE_STOPPED;
    g_status.dwWaitHint = 0;
    ::SetServiceStatus(g_statusHandle, &g_status);
}

int RunService(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    g_serviceName = argv[2];
    SERVICE_TABLE_ENTRYW table[] = {{g_serviceName.data(), &ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 4;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && std::wcscmp(argv[1], L"log") == 0) return RunLog(argc, argv);
    if (argc >= 3 && std::wcscmp(argv[1], L"safe") == 0) {
        std::printf("%s\n", corvel::IsSafePath(argv[2]) ? "safe" : "unsafe");
        return 0;
    }
    if (argc >= 2 && std::wcscmp(argv[1], L"service") == 0) return RunService(argc, argv);
    return 2;
}
