#include "session_coordinator.h"

#include <utility>

#include "corvel/log.h"
#include "corvel/text.h"

namespace corvel::remote {

RemoteSessionCoordinator::RemoteSessionCoordinator(RemoteSignalingClient& signaling, LibWebRtcTransport& transport,
                                                   ConsentLeaseStore& consent)
    : signaling_(signaling), transport_(transport), consent_(consent) {}

bool RemoteSessionCoordinator::IsJoined() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joined_;
}

std::string RemoteSessionCoordinator::LastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string RemoteSessionCoordinator::Token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionToken_;
}

bool RemoteSessionCoordinator::HasMatchingConsent() const {
    const auto lease = consent_.Current();
    if (!lease || !lease->allowView) return false;
    try {
        return WideToUtf8(lease->sessionId) == sessionId_;
    } catch (const std::exception&) {
        return false;
    }
}

bool RemoteSessionCoordinator::Start(const std::string& sessionId) {
    if (IsJoined()) Stop(true);
    sessionId_ = sessionId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_.clear();
        outgoing_.clear();
        outgoingOverflowed_ = false;
    }
    lastSignalId_ = 0;
    stateReported_ = false;
    if (!HasMatchingConsent()) {
        Fail("本机没有与该远程会话匹配的有效授权");
        return false;
    }
    const JoinResult join = signaling_.Join(sessionId_);
    if (!join.ok) {
        Fail(join.error.empty() ? "客户机加入远程会话失败" : join.error);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessionToken_ = join.sessionToken;
        joined_ = true;
    }
    if (!transport_.Start(join.config, [this](const std::string& kind, const std::string& payload) {
            OnLocalSignal(kind, payload);
        })) {
        Fail("WebRTC 传输初始化失败");
        return false;
    }
    ReportState(true);
    return true;
}

bool RemoteSessionCoordinator::Poll() {
    if (!IsJoined()) return false;
    if (!HasMatchingConsent()) {
        Stop(true);
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = "远程授权已撤销或过期";
        return false;
    }
    if (!FlushLocalSignals()) return false;
    const SignalBatchResult batch = signaling_.PullSignals(sessionId_, Token(), lastSignalId_);
    // Stopped, not failed: the shutdown reports DISCONNECTED.
    if (batch.cancelled) return false;
    if (!batch.ok) {
        Fail(batch.error.empty() ? "拉取远程信令失败" : batch.error);
        return false;
    }
    for (const RemoteSignal& signal : batch.signals) {
        if (signal.id <= lastSignalId_) continue;
        if (!transport_.ApplyRemoteSignal(signal.kind, signal.payload)) {
            Fail("应用远程信令失败：" + signal.kind);
            return false;
        }
        lastSignalId_ = signal.id;
    }
    // Answers and candidates that applying produced go out before the report.
    if (!FlushLocalSignals()) return false;
    ReportState(false);
    if (transport_.State() == TransportState::FAILED) {
        Fail("WebRTC 连接失败");
        return false;
    }
    return true;
}

bool RemoteSessionCoordinator::FlushLocalSignals() {
    for (;;) {
        std::pair<std::string, std::string> signal;
        std::string token;
        bool overflowed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!joined_) return false;
            overflowed = std::exchange(outgoingOverflowed_, false);
            if (overflowed) {
                outgoing_.clear();
            } else if (outgoing_.empty()) {
                return true;
            } else {
                signal = std::move(outgoing_.front());
                outgoing_.pop_front();
            }
            token = sessionToken_;
        }
        if (overflowed) {
            Fail("发送远程信令失败");
            return false;
        }
        if (!HasMatchingConsent()) continue;  // dropped, as after the session
        SignalingResult sent;
        try {
            sent = signaling_.SendSignal(sessionId_, token, signal.first, signal.second);
        } catch (const std::exception&) {
            sent.ok = false;
        }
        // A set stop event ends the posts at once, however many wait.
        if (sent.cancelled) return false;
        if (!sent.ok) {
            Fail(sent.error.empty() ? "发送远程信令失败" : sent.error);
            return false;
        }
    }
}

void RemoteSessionCoordinator::OnLocalSignal(const std::string& kind, const std::string& payload) {
    if (kind.empty() || payload.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!joined_) return;
    if (outgoing_.size() >= kOutgoingSignalLimit) {
        outgoingOverflowed_ = true;
        return;
    }
    outgoing_.emplace_back(kind, payload);
}

void RemoteSessionCoordinator::Stop(bool report) {
    std::string token;
    bool joined;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token = sessionToken_;
        joined = joined_;
    }
    if (report && joined && !token.empty()) {
        // Whatever the report does, the transport is stopped below.
        try {
            signaling_.ReportFinalState(sessionId_, token, ConnectionTypeWord(transport_.ConnectionType()),
                                        TransportProtocolName(transport_.TransportProtocol()));
        } catch (const std::exception&) {
        }
    }
    transport_.Stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        joined_ = false;
        sessionToken_.clear();
        outgoing_.clear();
        outgoingOverflowed_ = false;
    }
    lastSignalId_ = 0;
    stateReported_ = false;
}

void RemoteSessionCoordinator::Fail(std::string text) {
    std::string token;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = text;
        token = sessionToken_;
    }
    if (!token.empty()) {
        try {
            signaling_.ReportConnectionState(sessionId_, token, "FAILED",
                                             ConnectionTypeWord(transport_.ConnectionType()),
                                             TransportProtocolName(transport_.TransportProtocol()), text);
        } catch (const std::exception&) {
        }
    }
    transport_.Stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        joined_ = false;
    }
    WriteLog(L"remote", Utf8ToWide(text));
}

void RemoteSessionCoordinator::ReportState(bool force) {
    const TransportState state = transport_.State();
    if (!force && stateReported_ && state == lastReportedState_) return;
    std::string token;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token = sessionToken_;
        error = error_;
    }
    const SignalingResult reply =
        signaling_.ReportConnectionState(sessionId_, token, TransportStateWord(state),
                                         ConnectionTypeWord(transport_.ConnectionType()),
                                         TransportProtocolName(transport_.TransportProtocol()), error);
    if (reply.ok) {
        lastReportedState_ = state;
        stateReported_ = true;
        return;
    }
    if (reply.cancelled) return;
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = reply.error.empty() ? "上报远程连接状态失败" : reply.error;
}

}  // namespace corvel::remote
