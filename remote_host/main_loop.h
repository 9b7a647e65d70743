// The remote host's main loop: window messages, display changes, the
// viewer's control messages, the input watchdog, signalling polls, capture
// ticks and their status, until the session ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <windows.h>

#include "core/control_message.h"
#include "core/control_routing.h"
#include "core/loop_timing.h"

namespace corvel::remote {

class DisplayCaptureManager;
class InputInjector;
class LibWebRtcTransport;
class RemoteSessionCoordinator;

struct MainLoopParts {
    HANDLE stopEvent;
    RemoteSessionCoordinator& coordinator;
    LibWebRtcTransport& transport;
    InputInjector& injector;
    ControlMessageHandler& handler;
    ControlMessageQueue& queue;
    DisplayCaptureManager& capture;
    ControlDispatcher& dispatcher;
    std::int64_t& lastGoodCaptureAt;
    std::atomic<bool>& displayChanged;  // set by the hidden window's procedure
};

class MainLoop {
public:
    explicit MainLoop(MainLoopParts parts);
    // Returns when the stop event is set, the session is no longer joined or
    // a poll failed.
    void Run();

private:
    void RefreshLayout(std::int64_t now);
    void Route(const std::string& text, std::int64_t now);
    void SelectDisplay(const std::string& text);
    void SendLayout();
    void CaptureTick(std::int64_t now);
    void NoticeNewConnection();

    MainLoopParts p_;
    std::int64_t nextLayoutRefreshAt_;
    std::int64_t lastMessageAt_;
    std::int64_t nextPollAt_;
    std::int64_t nextCaptureAt_;
    CaptureStatusTracker captureStatus_;
    bool protocol2_ = false;
    bool wasConnected_ = false;
    SequenceGate gate_;
};

}  // namespace corvel::remote
