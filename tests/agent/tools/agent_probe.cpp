// Windows-side helper of the agent's tests: the service control manager,
// process exits, pipe descriptors and a pipe squatter, all things a Linux
// test cannot see directly. Prints key=value lines.
//
//   service-start NAME            start, wait for RUNNING or STOPPED
//   service-stop NAME             stop, wait for STOPPED and the process end
//   service-status NAME
//   service-config NAME           command line, display name, description
//   wait-exit PID MS              exit code of a running process
//   pipe-dacl PIPE                one "ace=SID MASK" line per entry
//   computer-name -
//   read-pipe PIPE                one message, as "data=..."
//   squat PIPE EVENT              hold PIPE as its first instance until EVENT is set
//   hold-file PATH EVENT          open PATH for reading only, sharing only reading, until EVENT is set
//   hold-log-lock PATH EVENT      take the byte the log writers lock, as a reader of the log may, until EVENT
//   race-squat PIPE EVENT         keep trying to create PIPE as its first instance until EVENT is set;
//                                 "won=1" once it holds the name, "won=0" at the end when it never did
//   set-event EVENT
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <string_view>

#include "corvel/text.h"
#include <vector>

namespace {

std::string Utf8(std::wstring_view w) { return corvel::WideToUtf8(w); }

void Out(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int Fail(const std::string& what) {
    Out("error=" + what + " win32=" + std::to_string(GetLastError()));
    return 1;
}

struct Service {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~Service() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
};

bool Open(Service& s, const std::wstring& name, DWORD access) {
    s.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!s.manager) return false;
    s.service = OpenServiceW(s.manager, name.c_str(), access);
    return s.service != nullptr;
}

SERVICE_STATUS_PROCESS Query(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
    return st;
}

void PrintStatus(const SERVICE_STATUS_PROCESS& st) {
    Out("state=" + std::to_string(st.dwCurrentState));
    Out("exit=" + std::to_string(st.dwWin32ExitCode));
    Out("specific=" + std::to_string(st.dwServiceSpecificExitCode));
    Out("pid=" + std::to_string(st.dwProcessId));
    Out("accepted=" + std::to_string(st.dwControlsAccepted));
}

// Polls: the SCM offers no wait that works the same on every system.
SERVICE_STATUS_PROCESS WaitWhile(SC_HANDLE service, DWORD pendingState, DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    SERVICE_STATUS_PROCESS st = Query(service);
    while (st.dwCurrentState == pendingState && GetTickCount64() < end) {
        Sleep(20);
        st = Query(service);
    }
    return st;
}

int ServiceStart(const std::wstring& name) {
    Service s;
    if (!Open(s, name, SERVICE_START | SERVICE_QUERY_STATUS)) return Fail("open");
    if (!StartServiceW(s.service, 0, nullptr)) return Fail("start");
    SERVICE_STATUS_PROCESS st = WaitWhile(s.service, SERVICE_START_PENDING, 30000);
    PrintStatus(st);
    return 0;
}

int ServiceStop(const std::wstring& name) {
    Service s;
    if (!Open(s, name, SERVICE_STOP | SERVICE_QUERY_STATUS)) return Fail("open");
    const SERVICE_STATUS_PROCESS before = Query(s.service);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, before.dwProcessId);
    SERVICE_STATUS status{};
    const ULONGLONG t0 = GetTickCount64();
    if (!ControlService(s.service, SERVICE_CONTROL_STOP, &status)) return Fail("control");
    SERVICE_STATUS_PROCESS st = WaitWhile(s.service, SERVICE_STOP_PENDING, 30000);
    Out("stop_ms=" + std::to_string(GetTickCount64() - t0));
    PrintStatus(st);
    if (process) {
        const DWORD w = WaitForSingleObject(process, 10000);
        Out(std::string("process=") + (w == WAIT_OBJECT_0 ? "ended" : "running"));
        CloseHandle(process);
    }
    return 0;
}

int ServiceStatus(const std::wstring& name) {
    Service s;
    if (!Open(s, name, SERVICE_QUERY_STATUS)) return Fail("open");
    PrintStatus(Query(s.service));
    return 0;
}

int ServiceConfig(const std::wstring& name) {
    Service s;
    if (!Open(s, name, SERVICE_QUERY_CONFIG)) return Fail("open");
    DWORD needed = 0;
    QueryServiceConfigW(s.service, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed + 16);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(s.service, cfg, static_cast<DWORD>(buf.size()), &needed)) return Fail("config");
    Out("binary=" + Utf8(cfg->lpBinaryPathName ? cfg->lpBinaryPathName : L""));
    Out("display=" + Utf8(cfg->lpDisplayName ? cfg->lpDisplayName : L""));
    Out("start=" + std::to_string(cfg->dwStartType));
    Out("type=" + std::to_string(cfg->dwServiceType));
    needed = 0;
    QueryServiceConfig2W(s.service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<BYTE> dbuf(needed + 16);
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
    if (QueryServiceConfig2W(s.service, SERVICE_CONFIG_DESCRIPTION, dbuf.data(), static_cast<DWORD>(dbuf.size()),
                             &needed) && desc->lpDescription) {
        Out("description=" + Utf8(desc->lpDescription));
    }
    return 0;
}

int WaitExit(DWORD pid, DWORD ms) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return Fail("openprocess");
    const DWORD w = WaitForSingleObject(process, ms);
    if (w != WAIT_OBJECT_0) {
        CloseHandle(process);
        Out("result=timeout");
        return 0;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    Out("result=exited");
    Out("exit=" + std::to_string(code));
    return 0;
}

int PipeDacl(const std::wstring& pipe) {
    HANDLE h = CreateFileW(pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail("open");
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    CloseHandle(h);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return Fail("getsecurityinfo");
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    Out(std::string("protected=") + ((control & SE_DACL_PROTECTED) ? "1" : "0"));
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            Out("ace=other " + std::to_string(header->AceType));
            continue;
        }
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        LPWSTR sid = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &sid);
        char mask[16];
        wsprintfA(mask, "0x%08lx", ace->Mask);
        Out("ace=" + Utf8(sid ? sid : L"?") + " " + mask);
        if (sid) LocalFree(sid);
    }
    LocalFree(sd);
    return 0;
}

int ReadPipe(const std::wstring& pipe) {
    HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail("open");
    char buf[4096];
    DWORD read = 0;
    const BOOL ok = ReadFile(h, buf, sizeof buf, &read, nullptr);
    CloseHandle(h);
    if (!ok) return Fail("read");
    Out("data=" + std::string(buf, read));
    return 0;
}

// Holds the handle that open() returns until the named event is set.
template <typename Open>
int HoldUntilReleased(const std::wstring& eventName, const char* what, Open open) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    if (!release) return Fail("event");
    HANDLE h = open();
    if (h == INVALID_HANDLE_VALUE) return Fail(what);
    Out("held=1");
    WaitForSingleObject(release, INFINITE);
    CloseHandle(h);
    Out("released=1");
    return 0;
}

int Squat(const std::wstring& pipe, const std::wstring& eventName) {
    return HoldUntilReleased(eventName, "create", [&] {
        return CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 1000, nullptr);
    });
}

// A client that connects to a pipe and then neither writes nor reads.
int ConnectIdle(const std::wstring& pipe, const std::wstring& eventName) {
    return HoldUntilReleased(eventName, "open", [&] {
        HANDLE h = INVALID_HANDLE_VALUE;
        for (int i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
            h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {  // the outbound status pipe
                h = CreateFileW(pipe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            }
            if (h == INVALID_HANDLE_VALUE) WaitNamedPipeW(pipe.c_str(), 100);
        }
        return h;
    });
}

// Keeps others from writing the file (readers may still open it).
int HoldFile(const std::wstring& path, const std::wstring& eventName) {
    return HoldUntilReleased(eventName, "open", [&] {
        return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    });
}

int HoldLogLock(const std::wstring& path, const std::wstring& eventName) {
    return HoldUntilReleased(eventName, "lock", [&] {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return h;
        OVERLAPPED range{};
        range.OffsetHigh = 0x7FFFFFFF;
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range)) {
            CloseHandle(h);
            return INVALID_HANDLE_VALUE;
        }
        return h;
    });
}

int RaceSquat(const std::wstring& pipe, const std::wstring& eventName) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    if (!release) return Fail("event");
    Out("racing=1");
    while (WaitForSingleObject(release, 0) == WAIT_TIMEOUT) {
        HANDLE h = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 1000, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            Out("won=1");
            WaitForSingleObject(release, INFINITE);
            CloseHandle(h);
            return 0;
        }
        SwitchToThread();
    }
    Out("won=0");
    return 0;
}

int SetNamedEvent(const std::wstring& eventName) {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName.c_str());
    if (!e) return Fail("openevent");
    SetEvent(e);
    CloseHandle(e);
    Out("set=1");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return Fail("usage");
    const std::wstring cmd = argv[1];
    const std::wstring arg = argv[2];
    if (cmd == L"service-start") return ServiceStart(arg);
    if (cmd == L"service-stop") return ServiceStop(arg);
    if (cmd == L"service-status") return ServiceStatus(arg);
    if (cmd == L"service-config") return ServiceConfig(arg);
    if (cmd == L"wait-exit" && argc >= 4) return WaitExit(std::wcstoul(argv[2], nullptr, 10), std::wcstoul(argv[3], nullptr, 10));
    if (cmd == L"pipe-dacl") return PipeDacl(arg);
    if (cmd == L"computer-name") {
        wchar_t name[16] = {};
        DWORD size = 16;
        if (!GetComputerNameW(name, &size)) return Fail("computername");
        Out("name=" + Utf8(std::wstring(name, size)));
        return 0;
    }
    if (cmd == L"read-pipe") return ReadPipe(arg);
    if (cmd == L"squat" && argc >= 4) return Squat(arg, argv[3]);
    if (cmd == L"connect-idle" && argc >= 4) return ConnectIdle(arg, argv[3]);
    if (cmd == L"hold-file" && argc >= 4) return HoldFile(arg, argv[3]);
    if (cmd == L"hold-log-lock" && argc >= 4) return HoldLogLock(arg, argv[3]);
    if (cmd == L"race-squat" && argc >= 4) return RaceSquat(arg, argv[3]);
    if (cmd == L"set-event") return SetNamedEvent(arg);
    return Fail("usage");
}
