// The remote host's client of the central service's remote-session
// endpoints: join, post a signal, pull the viewer's signals, report the
// connection state. Immutable after construction, so the main thread and a
// transport thread may call it at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/signal_text.h"
#include "transport.h"

namespace corvel::remote {

struct SignalingResult {
    bool ok = false;
    std::int32_t status = 0;
    std::string body;
    std::string error;  // empty when ok
};

struct JoinResult : SignalingResult {
    std::string sessionToken;
    TransportConfig config;
};

struct SignalBatchResult : SignalingResult {
    std::vector<RemoteSignal> signals;
};

// Every request ends within a few seconds, so the main loop gets back to its
// stop event well inside the agent's grace before it terminates the host.
inline constexpr std::uint32_t kSignalingTimeoutMs = 2000;

class RemoteSignalingClient {
public:
    // Throws std::invalid_argument when any value is empty.
    RemoteSignalingClient(std::wstring serverUrl, std::wstring credential, std::string deviceId);

    JoinResult Join(const std::string& sessionId) const;
    SignalingResult SendSignal(const std::string& sessionId, const std::string& sessionToken,
                               const std::string& kind, const std::string& payload) const;
    SignalBatchResult PullSignals(const std::string& sessionId, const std::string& sessionToken,
                                  std::int64_t afterId) const;
    SignalingResult ReportConnectionState(const std::string& sessionId, const std::string& sessionToken,
                                          const std::string& state, const std::string& connectionType,
                                          const std::string& transportProtocol, const std::string& error) const;

private:
    SignalingResult Request(const wchar_t* method, const std::wstring& path, const std::wstring& headerName,
                            const std::wstring& headerValue, const std::string& body) const;

    std::wstring serverUrl_;
    std::wstring credential_;
    std::string deviceId_;
};

}  // namespace corvel::remote
