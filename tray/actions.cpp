// What the user decides in the tray: the consent prompt and its decision,
// the stop of a running session, the cashier portal. Commands that make the
// agent call the central service run on a short-lived thread each; their
// reply waits in a guarded slot and the window thread collects it when the
// result message names the slot's current serial.
#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

bool IsDialogClass(HWND window) {
    wchar_t name[16] = {};
    return GetClassNameW(window, name, 16) > 0 && std::wstring_view(name) == L"#32770";
}

bool HasTitle(HWND window, const std::wstring& title) {
    wchar_t text[64] = {};
    const int length = GetWindowTextW(window, text, 64);
    return length > 0 && std::wstring_view(text, static_cast<std::size_t>(length)) == title;
}

// Learns the handle of the message box that this thread opens next for the
// owner with this caption, as the box is activated (a box already open
// beneath it is not taken for it). Window thread only.
class BoxCatcher {
public:
    using Caught = void (*)(HWND box);
    BoxCatcher(HWND owner, std::wstring caption, Caught caught = nullptr)
        : owner_(owner), caption_(std::move(caption)), caught_(caught) {
        hook_ = SetWindowsHookExW(WH_CBT, &BoxCatcher::OnCbt, nullptr, GetCurrentThreadId());
        Active().push_back(this);
    }
    ~BoxCatcher() {
        if (hook_) UnhookWindowsHookEx(hook_);
        Active().erase(std::remove(Active().begin(), Active().end(), this), Active().end());
    }
    BoxCatcher(const BoxCatcher&) = delete;
    BoxCatcher& operator=(const BoxCatcher&) = delete;

    // The box while it is open, else null.
    HWND Box() const { return box_ && IsWindow(box_) ? box_ : nullptr; }
    // The box while it is shown (a closed box is hidden before it goes).
    HWND ShownBox() const { return box_ && IsWindowVisible(box_) ? box_ : nullptr; }

private:
    static std::vector<BoxCatcher*>& Active() {
        static std::vector<BoxCatcher*> active;
        return active;
    }
    static LRESULT CALLBACK OnCbt(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_ACTIVATE) {
            HWND candidate = reinterpret_cast<HWND>(wParam);
            for (BoxCatcher* c : Active()) {
                if (!c->box_ && IsDialogClass(candidate) && GetWindow(candidate, GW_OWNER) == c->owner_ &&
                    HasTitle(candidate, c->caption_)) {
                    c->box_ = candidate;
                    if (c->caught_) c->caught_(candidate);
                }
            }
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    HWND owner_;
    std::wstring caption_;
    Caught caught_;
    HHOOK hook_ = nullptr;
    HWND box_ = nullptr;
};

// One consent prompt at a time, from the box being shown until its decision
// has been answered by the agent. The result box that follows is no part of
// it: that box waits for the user, and on an unattended PC the next request
// must still get its prompt (and its countdown). A result box still shown
// when the next prompt is due belongs to an earlier request: it is closed,
// and the prompt opens once the box's message loop has ended, so that boxes
// of unattended requests neither pile up nor run inside one another.
struct Prompt {
    bool open = false;
    bool deferred = false;
    std::wstring granted;  // the tracker's prompt, waiting for a result box to close
    bool closingResult = false;
    const BoxCatcher* box = nullptr;     // of the open prompt, with the countdown
    const BoxCatcher* result = nullptr;  // of the open decision result box
    int secondsLeft = 0;
    std::wstring decisionId;
    bool decisionApprove = false;
};
Prompt& CurrentPrompt() {
    static Prompt prompt;
    return prompt;
}

void PressButton(HWND box, int id) {
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
}

void Box(HWND window, std::wstring_view text, std::wstring_view caption, UINT icon) {
    MessageBoxW(window, std::wstring(text).c_str(), std::wstring(caption).c_str(), MB_OK | icon);
}

int ShowPrompt(HWND window, const std::wstring& text, const std::wstring& caption) {
    return MessageBoxW(window, text.c_str(), caption.c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND);
}

std::wstring ErrorOr(std::string_view reply, std::wstring_view fallback) {
    const std::string error = ReplyError(reply);
    return error.empty() ? std::wstring(fallback) : Utf8ToWide(error);
}

void FinishDecision(HWND window, std::string_view reply) {
    Prompt& p = CurrentPrompt();
    const bool accepted = DecisionAccepted(reply);
    if (!accepted) WindowState().consent.SubmissionFailed(p.decisionId, p.decisionApprove);
    const bool approve = p.decisionApprove;
    // The prompt ends with the agent's answer: a newer request may be
    // prompted from now on, the result box then giving way.
    p.open = false;
    if (p.deferred) {
        p.deferred = false;
        PostMessageW(window, WM_TRAY_CONSENT, 0, 0);
    }
    {
        const BoxCatcher result(window, std::wstring(kResultCaption));
        const BoxCatcher* earlier = std::exchange(p.result, &result);
        if (accepted) {
            Box(window, DecisionAcceptedText(approve), kResultCaption, MB_ICONINFORMATION);
        } else {
            Box(window, ErrorOr(reply, kDecisionFailedText), kResultCaption, MB_ICONWARNING);
        }
        p.result = earlier;
    }
    RefreshStatus(window);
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
    // The button leaves its busy look now, not only once a box is closed.
    InvalidateRect(window, nullptr, FALSE);
    const std::string code = JsonFindString(reply, "code").value_or(std::string());
    if (IsValidPortalCode(code)) {
        const std::wstring url = PortalAddress(PortalBase(), code);
        const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(window, L"open", url.c_str(), nullptr, nullptr,
                                                                    SW_SHOWNORMAL));
        if (result <= 32) Box(window, kPortalNoBrowserText, kPortalBoxCaption, MB_ICONWARNING);
    } else {
        Box(window, ErrorOr(reply, kPortalNoCodeText), kPortalBoxCaption, MB_ICONWARNING);
    }
}

}  // namespace

void ShowConsentPrompt(HWND window) {
    Prompt& p = CurrentPrompt();
    if (p.open) {
        p.deferred = true;
        return;
    }
    const TrayStatus& status = Status();
    // Any program on the desktop can post the message: a prompt opens only
    // for the request the last poll asked for, and never on a server.
    if (p.granted.empty() || p.granted != status.pendingRemoteRequestId) {
        p.granted.clear();
        p.closingResult = false;
        if (!WindowState().consent.TakePrompt(status.pendingRemoteRequestId, Options().serverInstance(),
                                              IsServerRole(status))) {
            return;
        }
        p.granted = status.pendingRemoteRequestId;
    }
    HWND earlier = p.result ? p.result->ShownBox() : nullptr;
    if (earlier && !p.closingResult) {
        // Handled by the box's loop, which then ends; the message after it
        // reaches the loop beneath. Asked once only: a box that stays is
        // simply covered by the prompt.
        p.closingResult = true;
        PressButton(earlier, IDOK);
        PostMessageW(window, WM_TRAY_CONSENT, 0, 0);
        return;
    }
    p.closingResult = false;
    p.granted.clear();
    const std::wstring id = status.pendingRemoteRequestId;
    const std::wstring technician = PromptTechnician(status.pendingTechnicianName);
    const std::wstring problem = PromptProblem(status.pendingProblemDescription);
    const bool cashier = status.isCashier;
    const bool countdown = !cashier && !WindowState().consent.WasRefused(id);

    ShowStatusWindow(window);
    FLASHWINFO flash{sizeof flash, window, FLASHW_ALL | FLASHW_TIMERNOFG, 5, 0};
    FlashWindowEx(&flash);

    const std::wstring text = ConsentText(cashier, technician, problem, countdown);
    const std::wstring caption = ConsentCaption(cashier);
    p.open = true;
    int answer = IDNO;
    if (countdown) {
        p.secondsLeft = 5;
        const BoxCatcher box(window, caption, [](HWND caught) {
            SetWindowTextW(caught, CountdownTitle(CurrentPrompt().secondsLeft).c_str());
        });
        p.box = &box;
        SetTimer(window, kCountdownTimer, 1000, nullptr);
        answer = ShowPrompt(window, text, caption);
        KillTimer(window, kCountdownTimer);
        p.box = nullptr;
    } else {
        answer = ShowPrompt(window, text, caption);
    }
    SubmitConsentDecision(window, answer == IDYES, id);
}

void OnCountdownTimer(HWND window) {
    Prompt& p = CurrentPrompt();
    if (!p.open || !p.box || p.secondsLeft <= 0) {
        KillTimer(window, kCountdownTimer);
        return;
    }
    --p.secondsLeft;
    if (p.secondsLeft <= 0) KillTimer(window, kCountdownTimer);
    HWND box = p.box->Box();
    if (!box) return;
    if (p.secondsLeft > 0) {
        SetWindowTextW(box, CountdownTitle(p.secondsLeft).c_str());
    } else {
        PressButton(box, IDYES);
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
