// One-shot transactions on the agent's control pipe. The pipe's server must
// be the process the service control manager runs as the role's agent
// service: another program holding the name gets no command at all.
#include "corvel/unique_handle.h"
#include "tray_app.h"

namespace corvel::tray {
namespace {

constexpr DWORD kWaitForPipeMs = 1500;
constexpr DWORD kReplyCapacity = 4095;

DWORD AgentServiceProcessId() {
    const wchar_t* name = Options().serverInstance() ? L"CorvelServerService" : L"CorvelService";
    UniqueService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return 0;
    UniqueService service(OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
    if (!service) return 0;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
        return 0;
    }
    return status.dwCurrentState == SERVICE_STOPPED ? 0 : status.dwProcessId;
}

bool ServedByAgentService(HANDLE pipe) {
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server) || server == 0) return false;
    return server == AgentServiceProcessId();
}

// Opens the pipe, waiting at most 1500 ms in all for a free instance. The
// server may only identify us, never act as us.
UniquePipe OpenPipe(const std::string& name) {
    const ULONGLONG deadline = GetTickCount64() + kWaitForPipeMs;
    while (true) {
        UniquePipe pipe(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe) return pipe;
        if (GetLastError() != ERROR_PIPE_BUSY) return {};
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return {};
        if (!WaitNamedPipeA(name.c_str(), static_cast<DWORD>(deadline - now)) && GetLastError() != ERROR_PIPE_BUSY) {
            return {};
        }
    }
}

}  // namespace

std::string PipeTransact(const std::string& command) {
    UniquePipe pipe = OpenPipe(Options().controlPipeName);
    if (!pipe || !ServedByAgentService(pipe.get())) return {};
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return {};
    std::string reply(kReplyCapacity + 1, '\0');
    DWORD read = 0;
    // A reply that does not fit fails with ERROR_MORE_DATA: no answer.
    if (!TransactNamedPipe(pipe.get(), const_cast<char*>(command.data()), static_cast<DWORD>(command.size()),
                           reply.data(), kReplyCapacity, &read, nullptr)) {
        return {};
    }
    reply.resize(read);
    return reply;
}

}  // namespace corvel::tray
