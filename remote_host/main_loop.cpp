#include "main_loop.h"

#include <vector>

#include "core/display_capture.h"
#include "core/input_injector.h"
#include "core/loop_timing.h"
#include "corvel/json.h"
#include "remote_log.h"
#include "session_coordinator.h"
#include "transport.h"

namespace corvel::remote {

MainLoop::MainLoop(MainLoopParts parts) : p_(parts) {
    const std::int64_t now = SteadyNowNs();
    nextLayoutRefreshAt_ = now;
    lastMessageAt_ = now;
    nextPollAt_ = now;
    nextCaptureAt_ = now;
}

void MainLoop::Run() {
    std::vector<std::string> taken;
    for (;;) {
        if (WaitForSingleObject(p_.stopEvent, 0) == WAIT_OBJECT_0 || !p_.coordinator.IsJoined()) return;
        const std::int64_t now = SteadyNowNs();

        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }

        if (p_.displayChanged.exchange(false)) {
            p_.injector.ReleaseAll();
            RefreshLayout(now);
        } else if (now >= nextLayoutRefreshAt_) {
            RefreshLayout(now);
        }

        NoticeNewConnection();
        if (p_.queue.TakeAll(taken)) p_.injector.ReleaseAll();
        for (const std::string& text : taken) Route(text, now);
        taken.clear();

        const bool connected = p_.transport.State() == TransportState::CONNECTED;
        if (!connected || now - lastMessageAt_ > kInputWatchdogNs) p_.injector.ReleaseAll();

        // Answers and candidates go out as soon as the transport made them.
        if (!p_.coordinator.FlushLocalSignals()) return;
        if (now >= nextPollAt_) {
            if (!p_.coordinator.Poll()) return;
            nextPollAt_ = now + (p_.transport.State() == TransportState::CONNECTED ? kPollConnectedNs
                                                                                     : kPollConnectingNs);
        }

        if (now >= nextCaptureAt_ && p_.transport.State() == TransportState::CONNECTED) CaptureTick(now);
        Sleep(10);
    }
}

void MainLoop::NoticeNewConnection() {
    // A viewer that connects again opens a new control channel and counts its
    // sequences from the start; the gates must not hold it back.
    const bool connected = p_.transport.State() == TransportState::CONNECTED;
    if (connected && !wasConnected_) {
        gate_.Reset();
        p_.handler.ResetChannel();
    }
    wasConnected_ = connected;
}

void MainLoop::RefreshLayout(std::int64_t now) {
    if (p_.capture.RefreshLayout()) p_.injector.SetLayout(p_.capture.Layout());
    if (protocol2_) SendLayout();
    nextLayoutRefreshAt_ = now + kLayoutRefreshNs;
}

void MainLoop::SendLayout() { p_.transport.Send(p_.capture.BuildLayoutMessage()); }

void MainLoop::Route(const std::string& text, std::int64_t now) {
    const RoutedMessage routed = RouteControlMessage(text, gate_, protocol2_, p_.capture.Layout().revision);
    if (routed.refreshesWatchdog) lastMessageAt_ = now;
    switch (routed.route) {
        case ControlRoute::Ignored:
        case ControlRoute::Nothing:
        case ControlRoute::StaleRevision:
            return;
        case ControlRoute::ReleaseAll:
            DispatchControlMessage(p_.dispatcher, text, true);
            return;
        case ControlRoute::DisplayHello:
            p_.capture.SetProtocol2(true);
            p_.injector.ReleaseAll();
            SendLayout();
            protocol2_ = true;
            return;
        case ControlRoute::SelectDisplay:
            SelectDisplay(text);
            return;
        case ControlRoute::Input:
            DispatchControlMessage(p_.dispatcher, text, routed.release);
            return;
    }
}

void MainLoop::SelectDisplay(const std::string& text) {
    p_.injector.ReleaseAll();
    if (JsonFindNumber(text, "revision").value_or(0) == p_.capture.Layout().revision) {
        if (!p_.capture.SelectDisplay(JsonFindString(text, "displayId").value_or(""))) {
            p_.transport.Send(DisplayErrorMessage(p_.capture.LastError()));
        }
    } else {
        p_.transport.Send(DisplayErrorMessage(kLayoutChangedText));
    }
    p_.injector.SetLayout(p_.capture.Layout());
    SendLayout();
}

void MainLoop::CaptureTick(std::int64_t now) {
    if (p_.capture.CaptureTick()) {
        p_.lastGoodCaptureAt = SteadyNowNs();
        if (captureStatus_.RecoveryDue() && p_.transport.Send(CaptureStatusMessage(""))) {
            LogRemoteHostLine("full desktop capture recovered");
            captureStatus_.RecoverySent();
        }
    } else {
        p_.injector.ReleaseAll();
        p_.lastGoodCaptureAt = now - kCaptureHealthWindowNs;
        const std::string error = p_.capture.LastError();
        if (captureStatus_.OnUnhealthy(error, now)) {
            p_.transport.Send(CaptureStatusMessage(error));
            LogRemoteHostLine(error);
        }
    }
    const DisplayLayout& layout = p_.capture.Layout();
    const std::int64_t period =
        CapturePeriodNs(layout.selectedId, layout.selectedRect.width, layout.selectedRect.height);
    nextCaptureAt_ = (layout.selectedId == kAllDisplays ? SteadyNowNs() : now) + period;
}

}  // namespace corvel::remote
