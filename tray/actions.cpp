// What the user decides in the tray: the consent prompt and its decision,
// the stop of a running session, the cashier portal. Commands that make the
// agent call the central service run on a short-lived thread each; their
// reply waits in a guarded slot and the window thread collects it when the
// result message names the slot's current serial.
#include <optional>
#include <stdexcept>
#include <system_error>
#include <mutex>
#include <thread>

#include "core/tray_texts.h"
#include "corvel/json.h"
#include "corvel/text.h"
#include "tray_app.h"

namespace corvel::tray {
namespace {

enum Kind : WPARAM { kPortal = 0, kStop = 1, kDecision = 2, kKindCount = 3 };
enum class Started { Yes, Busy, Failed };

class CommandSlots {
public:
    Started Start(HWND window, Kind kind, std::string command) {
        LPARAM serial = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Slot& slot = slots_[kind];
            if (slot.busy) return Started::Busy;
            slot.busy = true;
            slot.done = false;
            slot.reply.clear();
            slot.serial = serial = ++nextSerial_;
        }
        try {
            std::thread([this, window, kind, serial, command = std::move(command)] {
                std::string reply = PipeTransact(command);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    Slot& slot = slots_[kind];
                    if (slot.serial != serial) return;
                    slot.reply = std::move(reply);
                    slot.done = true;
                }
                PostMessageW(window, WM_TRAY_COMMAND_RESULT, kind, serial);
            }).detach();
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_[kind].busy = false;
            return Started::Failed;
        }
        return Started::Yes;
    }

    // The reply, once, for the serial the slot is waiting on.
    std::optional<std::string> Take(WPARAM kind, LPARAM serial) {
        if (kind >= kKindCount) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[kind];
        if (!slot.busy || !slot.done || slot.serial != serial) return std::nullopt;
        slot.busy = false;
        return std::move(slot.reply);
    }

private:
    struct Slot {
        bool busy = false;
        bool done = false;
        LPARAM serial = 0;
        std::string reply;
    };
    std::mutex mutex_;
    Slot slots_[kKindCount];
    LPARAM nextSerial_ = 0;
};

// Never destroyed: a detached command thread may still use it at exit.
CommandSlots& Commands() {
    static auto* slots = new CommandSlots;
    return *slots;
}

// One consent prompt at a time, from the box being shown until its decision
// has been answered by the agent.
struct Prompt {
    bool open = false;
    bool deferred = false;
    HWND owner = nullptr;
    HWND box = nullptr;
    HHOOK hook = nullptr;
    int secondsLeft = 0;
    std::wstring decisionId;
    bool decisionApprove = false;
};
Prompt& CurrentPrompt() {
    static Prompt prompt;
    return prompt;
}

bool IsDialogClass(HWND window) {
    wchar_t name[16] = {};
    return GetClassNameW(window, name, 16) > 0 && std::wstring_view(name) == L"#32770";
}

// Learns the prompt's own box handle as the box is activated on this thread.
LRESULT CALLBACK CapturePromptBox(int code, WPARAM wParam, LPARAM lParam) {
    Prompt& p = CurrentPrompt();
    if (code == HCBT_ACTIVATE && !p.box) {
        HWND candidate = reinterpret_cast<HWND>(wParam);
        if (IsDialogClass(candidate) && GetWindow(candidate, GW_OWNER) == p.owner) {
            p.box = candidate;
            SetWindowTextW(candidate, CountdownTitle(p.secondsLeft).c_str());
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void Box(HWND window, std::wstring_view text, std::wstring_view caption, UINT icon) {
    MessageBoxW(window, std::wstring(text).c_str(), std::wstring(caption).c_str(), MB_OK | icon);
}

std::wstring ErrorOr(std::string_view reply, std::wstring_view fallback) {
    const std::string error = ReplyError(reply);
    return error.empty() ? std::wstring(fallback) : Utf8ToWide(error);
}

void FinishDecision(HWND window, std::string_view reply) {
    Prompt& p = CurrentPrompt();
    if (DecisionAccepted(reply)) {
        Box(window, DecisionAcceptedText(p.decisionApprove), kResultCaption, MB_ICONINFORMATION);
    } else {
        WindowState().consent.SubmissionFailed(p.decisionId, p.decisionApprove);
        Box(window, ErrorOr(reply, kDecisionFailedText), kResultCaption, MB_ICONWARNING);
    }
    RefreshStatus(window);
    p.open = false;
    if (p.deferred) {
        p.deferred = false;
        PostMessageW(window, WM_TRAY_CONSENT, 0, 0);
    }
}

void SubmitConsentDecision(HWND window, bool approve, const std::wstring& requestId) {
    Prompt& p = CurrentPrompt();
    p.decisionId = requestId;
    p.decisionApprove = approve;
    std::string command;
    try {
        command = (approve ? "APPROVE_REMOTE:" : "REJECT_REMOTE:") + WideToUtf8(requestId);
    } catch (const std::runtime_error&) {
        FinishDecision(window, {});
        return;
    }
    if (Commands().Start(window, kDecision, std::move(command)) != Started::Yes) FinishDecision(window, {});
}

void ShowStopResult(HWND window, std::string_view reply) {
    switch (JudgeStopReply(reply)) {
        case StopOutcome::Stopped:
            Box(window, kStopDoneText, kResultCaption, MB_ICONINFORMATION);
            break;
        case StopOutcome::NoAnswer:
            Box(window, StopNoAnswerText(IsServerRole(Status())), kResultCaption, MB_ICONWARNING);
            break;
        case StopOutcome::NotStopped:
            Box(window, ErrorOr(reply, StopNoAnswerText(IsServerRole(Status()))), kResultCaption, MB_ICONWARNING);
            break;
    }
    RefreshStatus(window);
}

// The portal base address is a machine setting, kept where only an
// administrator can change it.
std::wstring PortalBase() {
    HKEY key = nullptr;
    std::wstring setting;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvel\\Tray", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) ==
        ERROR_SUCCESS) {
        wchar_t value[1024] = {};
        DWORD type = 0;
        DWORD size = sizeof value - sizeof(wchar_t);
        if (RegQueryValueExW(key, L"CashierPortalUrl", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            setting.assign(value, size / sizeof(wchar_t));
            while (!setting.empty() && setting.back() == L'\0') setting.pop_back();
        }
        RegCloseKey(key);
    }
    return PortalBaseFromSetting(setting);
}

void HandlePortalReply(HWND window, std::string_view reply) {
    const std::string code = JsonFindString(reply, "code").value_or(std::string());
    if (IsValidPortalCode(code)) {
        const std::wstring url = PortalAddress(PortalBase(), code);
        const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(window, L"open", url.c_str(), nullptr, nullptr,
                                                                    SW_SHOWNORMAL));
        if (result <= 32) Box(window, kPortalNoBrowserText, kPortalBoxCaption, MB_ICONWARNING);
    } else {
        Box(window, ErrorOr(reply, kPortalNoCodeText), kPortalBoxCaption, MB_ICONWARNING);
    }
    InvalidateRect(window, nullptr, FALSE);
}

}  // namespace

void ShowConsentPrompt(HWND window) {
    Prompt& p = CurrentPrompt();
    if (p.open) {
        p.deferred = true;
        return;
    }
    const TrayStatus& status = Status();
    const std::wstring id = status.pendingRemoteRequestId;
    if (id.empty()) return;
    const std::wstring technician = PromptTechnician(status.pendingTechnicianName);
    const std::wstring problem = PromptProblem(status.pendingProblemDescription);
    const bool cashier = status.isCashier;
    const bool countdown = !cashier && !WindowState().consent.WasRefused(id);

    ShowStatusWindow(window);
    FLASHWINFO flash{sizeof flash, window, FLASHW_ALL | FLASHW_TIMERNOFG, 5, 0};
    FlashWindowEx(&flash);

    p.open = true;
    p.owner = window;
    p.box = nullptr;
    if (countdown) {
        p.secondsLeft = 5;
        p.hook = SetWindowsHookExW(WH_CBT, CapturePromptBox, nullptr, GetCurrentThreadId());
        SetTimer(window, kCountdownTimer, 1000, nullptr);
    }
    const std::wstring text = ConsentText(cashier, technician, problem, countdown);
    const std::wstring caption = ConsentCaption(cashier);
    const int answer = MessageBoxW(window, text.c_str(), caption.c_str(),
                                   MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND);
    if (countdown) KillTimer(window, kCountdownTimer);
    if (p.hook) UnhookWindowsHookEx(p.hook);
    p.hook = nullptr;
    p.box = nullptr;
    SubmitConsentDecision(window, answer == IDYES, id);
}

void OnCountdownTimer(HWND window) {
    Prompt& p = CurrentPrompt();
    if (!p.open || p.secondsLeft <= 0) {
        KillTimer(window, kCountdownTimer);
        return;
    }
    --p.secondsLeft;
    if (p.secondsLeft <= 0) KillTimer(window, kCountdownTimer);
    if (!p.box || !IsWindow(p.box)) return;
    if (p.secondsLeft > 0) {
        SetWindowTextW(p.box, CountdownTitle(p.secondsLeft).c_str());
    } else {
        PostMessageW(p.box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(p.box, IDYES)));
    }
}

void StartStopAction(HWND window) {
    if (Commands().Start(window, kStop, "STOP_REMOTE") == Started::Failed) ShowStopResult(window, {});
}

void StartPortalRequest(HWND window) {
    TrayWindowState& w = WindowState();
    if (w.portalBusy.exchange(true)) return;
    InvalidateRect(window, nullptr, FALSE);
    if (Commands().Start(window, kPortal, "CASHIER_PORTAL") != Started::Yes) {
        w.portalBusy = false;
        HandlePortalReply(window, {});
    }
}

void OnCommandResult(HWND window, WPARAM kind, LPARAM serial) {
    std::optional<std::string> reply = Commands().Take(kind, serial);
    if (!reply) return;  // not a result this window is waiting for
    switch (kind) {
        case kPortal:
            WindowState().portalBusy = false;
            HandlePortalReply(window, *reply);
            break;
        case kStop:
            ShowStopResult(window, *reply);
            break;
        case kDecision:
            FinishDecision(window, *reply);
            break;
        default:
            break;
    }
}

}  // namespace corvel::tray
