#include "pipes.h"

#include <sddl.h>

#include <stdexcept>

#include "agent_state.h"
#include "center.h"
#include "core/pipe_connect.h"
#include "corvel/http.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"
#include "pipe_io_watchdog.h"
#include "remote_host.h"

namespace corvel {
namespace {

// A squatter holding the name makes creation fail; we try again after this.
constexpr DWORD kCreateRetryMs = 1000;
// A client gets this long for each read or write of its one exchange.
constexpr DWORD kClientIoLimitMs = 5000;

bool StopRequested() { return WaitForSingleObject(State().stopEvent, 0) == WAIT_OBJECT_0; }

void WriteMessage(HANDLE pipe, const std::string& text, PipeIoWatchdog& watchdog) {
    PipeIoWatchdog::Scope bounded(watchdog);
    DWORD written = 0;
    WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    FlushFileBuffers(pipe);
}

std::string CashierPortal() {
    const AgentConfig config = CopyAgentConfig();
    if (!config.is_cashier || !config.cashier_install_consent) throw std::runtime_error("本机未授权收银机入口");
    // The tray takes no reply longer than its pipe message.
    constexpr std::uint64_t kMaxCashierPortalReplyBytes = 64 * 1024;
    return HttpRequest(config.server_url, L"POST", L"/api/device/cashier-portal", BuildAuthHeaders(config), "{}",
                       kMaxCashierPortalReplyBytes, CenterRequestOptions())
        .body;
}

std::string StopRemote() {
    AgentState& s = State();
    std::string id;
    {
        std::lock_guard<std::mutex> lock(s.statusMutex);
        id = !s.launchedSessionId.empty() ? s.launchedSessionId : s.announcedSessionId;
        s.locallyStoppedSessionId = id;
        StopRemoteHost(true);
    }
    LogService(std::wstring(L"remote session stopped by local user"));
    return StopRemoteReplyText(EndRemoteSession(id));
}

std::string Decide(const std::string& id, bool approve) {
    return DecisionReplyText(DecideRemoteRequest(id, approve, false));
}

enum class PipeKind { Control, Status };

void ServePipe(PipeKind kind) {
    const bool control = kind == PipeKind::Control;
    const std::wstring& name = control ? Names().controlPipe : Names().statusPipe;
    const wchar_t* label = control ? L"control pipe" : L"status pipe";
    UniqueLocal descriptor;
    SECURITY_ATTRIBUTES sa{};
    SECURITY_ATTRIBUTES* psa = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(control ? kControlPipeSddl : kStatusPipeSddl,
                                                             SDDL_REVISION_1, &raw, nullptr)) {
        descriptor.reset(raw);
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = raw;
        sa.bInheritHandle = FALSE;
        psa = &sa;
    }
    LogService(std::wstring(label) + L" server starting");
    const DWORD openMode = (control ? PIPE_ACCESS_DUPLEX : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    DWORD lastFailure = 0;
    PipeIoWatchdog watchdog(State().stopEvent, kClientIoLimitMs);
    PipeConnectFailures connectFailures;
    // One instance for the thread's whole life: between two clients it is
    // only disconnected, so the name is never free for another process. Only
    // an instance whose wait for a client keeps failing is replaced; a
    // process that takes the name meanwhile is a create failure above.
    UniquePipe pipe;
    while (!StopRequested()) {
        if (!pipe) {
            pipe.reset(CreateNamedPipeW(name.c_str(), openMode, pipeMode, 1, 4096, 4096, 1000, psa));
            if (!pipe) {
                const DWORD error = GetLastError();
                if (error != lastFailure) {
                    LogService(std::wstring(label) + L" create failed, win32=" + std::to_wstring(error));
                    lastFailure = error;
                }
                if (WaitForSingleObject(State().stopEvent, kCreateRetryMs) == WAIT_OBJECT_0) break;
                continue;
            }
            lastFailure = 0;
        }
        bool connected = false;
        DWORD connectError = 0;
        {
            // The wait for a client ends when the stop event is set.
            PipeIoWatchdog::Scope untilStop(watchdog, true);
            connected = ConnectNamedPipe(pipe.get(), nullptr) != FALSE;
            if (!connected) connectError = GetLastError();
        }
        connected = connected || connectError == ERROR_PIPE_CONNECTED;
        if (connected || connectError == ERROR_NO_DATA) {
            connectFailures.ClientCame();
        } else if (connectError != ERROR_OPERATION_ABORTED) {
            // Not a client that left at once: do not spin on a broken
            // instance, and make a new one if it keeps failing.
            const PipeConnectFailures::Step step = connectFailures.Failed(connectError);
            if (step.logError) {
                LogService(std::wstring(label) + L" connect failed, win32=" + std::to_wstring(connectError));
            }
            if (step.logReplace) {
                LogService(std::wstring(label) + L" instance replaced after " +
                           std::to_wstring(PipeConnectFailures::kFailuresBeforeReplace) + L" failed connects");
            }
            if (WaitForSingleObject(State().stopEvent, kCreateRetryMs) == WAIT_OBJECT_0) break;
            if (step.replace) {
                pipe.reset();
                continue;
            }
        }
        if (connected && !StopRequested()) {
            if (control) {
                HandleControlRequest(pipe.get(), watchdog);
            } else {
                try {
                    WriteMessage(pipe.get(), BuildStatusJson(), watchdog);
                } catch (const std::exception&) {
                    // A status that cannot be converted is not sent; the reader sees a closed pipe.
                }
            }
        }
        DisconnectNamedPipe(pipe.get());
    }
}

}  // namespace

std::string BuildStatusJson() {
    AgentState& s = State();
    StatusSnapshot snap;
    {
        std::lock_guard<std::mutex> lock(s.statusMutex);
        const AgentConfig config = CopyAgentConfig();
        snap.heartbeatOnline = s.heartbeatOnline.load();
        snap.remoteActive = s.remoteActive.load();
        snap.announcedSessionId = s.announcedSessionId;
        snap.launchedSessionId = s.launchedSessionId;
        snap.storeCode = WideToUtf8(config.store_code);
        snap.machineNo = WideToUtf8(config.machine_no);
        snap.nodeRole = WideToUtf8(config.node_role);
        snap.cashier = config.is_cashier;
        snap.centerError = s.centerError;
        snap.preauthorizedRemote = config.preauthorized_remote;
        snap.pendingRequestId = s.pendingRequestId;
        snap.pendingTechnicianName = s.pendingTechnicianName;
        snap.pendingProblemDescription = s.pendingProblemDescription;
        snap.pendingExpiresAt = s.pendingExpiresAt;
        snap.brandingProductName = s.brandingProductName;
        snap.brandingLogoPath = s.brandingLogoPath;
        snap.brandingLogoVersion = s.brandingLogoVersion;
    }
    return StatusJsonText(snap);
}

void HandleControlRequest(HANDLE pipe, PipeIoWatchdog& watchdog) {
    char buffer[512] = {};
    DWORD read = 0;
    std::string reply;
    BOOL readOk = FALSE;
    {
        PipeIoWatchdog::Scope bounded(watchdog);
        readOk = ReadFile(pipe, buffer, 511, &read, nullptr);
    }
    if (!readOk) {
        reply = OkErrorReply("read failed");
    } else {
        try {
            const ParsedControl request = ParseControlRequest(std::string_view(buffer, read));
            switch (request.command) {
                case ControlCommand::Status: reply = BuildStatusJson(); break;
                case ControlCommand::CashierPortal: reply = CashierPortal(); break;
                case ControlCommand::StopRemote: reply = StopRemote(); break;
                case ControlCommand::Approve: reply = Decide(request.requestId, true); break;
                case ControlCommand::Reject: reply = Decide(request.requestId, false); break;
                case ControlCommand::Unsupported: reply = OkErrorReply("unsupported command"); break;
            }
        } catch (const std::exception& e) {
            reply = ExceptionReply(e.what());
        }
    }
    WriteMessage(pipe, reply, watchdog);
}

void ControlPipeServer() { ServePipe(PipeKind::Control); }
void StatusPipeServer() { ServePipe(PipeKind::Status); }

}  // namespace corvel
