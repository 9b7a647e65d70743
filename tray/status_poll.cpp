// One status poll: ask the agent, refresh what the window shows, post the
// consent prompt for a new pending request.
#include <cwchar>

#include "corvel/text.h"
#include "tray_app.h"

namespace corvel::tray {
namespace {

std::wstring Decode(std::string_view bytes) { return Utf8ToWide(bytes); }

// Test seam: CORVEL_TRAY_TEST_UTC=HH:MM:SS fixes the clock of the
// last-update line, so that pictures of the window can be compared.
SYSTEMTIME CurrentUtc() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    wchar_t fixed[16] = {};
    if (GetEnvironmentVariableW(L"CORVEL_TRAY_TEST_UTC", fixed, 16) == 8) {
        unsigned h = 0, m = 0, s = 0;
        if (std::swscanf(fixed, L"%2u:%2u:%2u", &h, &m, &s) == 3 && h < 24 && m < 60 && s < 60) {
            now.wHour = static_cast<WORD>(h);
            now.wMinute = static_cast<WORD>(m);
            now.wSecond = static_cast<WORD>(s);
        }
    }
    return now;
}

}  // namespace

void RefreshStatus(HWND window) {
    TrayStatus& status = Status();
    const std::string reply = PipeTransact("STATUS");
    ApplyStatusReply(status, reply, Options().instanceRole, Decode);
    RefreshLogo();
    UpdateTitleAndTip(window);
    const SYSTEMTIME now = CurrentUtc();
    status.lastUpdateText = LastUpdateText(now.wHour, now.wMinute, now.wSecond);
    InvalidateRect(window, nullptr, FALSE);
    if (WindowState().consent.ShouldPrompt(status.pendingRemoteRequestId, Options().serverInstance(),
                                           IsServerRole(status))) {
        PostMessageW(window, WM_TRAY_CONSENT, 0, 0);
    }
}

}  // namespace corvel::tray
