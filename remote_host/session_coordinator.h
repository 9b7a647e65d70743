// Runs the one remote session of the process: consent check, join, transport
// start, the viewer's signals in order, state reports, the host's outgoing
// signals, and the final report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/consent_lease.h"
#include "signaling_client.h"
#include "transport.h"

namespace corvel::remote {

// Outgoing signals wait here for the main thread; a session whose viewer
// floods the transport with candidates fails rather than growing without end.
inline constexpr std::size_t kOutgoingSignalLimit = 512;

class RemoteSessionCoordinator {
public:
    RemoteSessionCoordinator(RemoteSignalingClient& signaling, LibWebRtcTransport& transport,
                             ConsentLeaseStore& consent);
    RemoteSessionCoordinator(const RemoteSessionCoordinator&) = delete;
    RemoteSessionCoordinator& operator=(const RemoteSessionCoordinator&) = delete;

    // Main thread.
    bool Start(const std::string& sessionId);
    bool Poll();
    void Stop(bool report);
    bool IsJoined() const;
    std::string LastError() const;
    // Posts the signals the transport produced since the last call, in
    // order; false when the session has ended or the stop event was set.
    bool FlushLocalSignals();

    // The transport's thread: queues the signal for the main thread, so a
    // slow central service never blocks WebRTC's signalling thread.
    void OnLocalSignal(const std::string& kind, const std::string& payload);

private:
    bool HasMatchingConsent() const;
    void ReportState(bool force);
    void Fail(std::string text);
    // Copies under the mutex.
    std::string Token() const;

    RemoteSignalingClient& signaling_;
    LibWebRtcTransport& transport_;
    ConsentLeaseStore& consent_;
    std::string sessionId_;
    std::int64_t lastSignalId_ = 0;
    TransportState lastReportedState_ = TransportState::DISCONNECTED;
    bool stateReported_ = false;

    mutable std::mutex mutex_;  // guards the members below
    std::string sessionToken_;
    std::string error_;
    bool joined_ = false;
    std::deque<std::pair<std::string, std::string>> outgoing_;
    bool outgoingOverflowed_ = false;
};

}  // namespace corvel::remote
