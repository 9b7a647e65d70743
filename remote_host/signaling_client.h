// The remote host's client of the central service's remote-session
// endpoints: join, post a signal, pull the viewer's signals, report the
// connection state. Immutable after construction, so the main thread and a
// transport thread may call it at once. Requests use the default time-outs;
// the stop event ends one in flight at once.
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
    bool cancelled = false;  // the stop event ended the request: the session ends, it did not fail
};

struct JoinResult : SignalingResult {
    std::string sessionToken;
    TransportConfig config;
};

struct SignalBatchResult : SignalingResult {
    std::vector<RemoteSignal> signals;
};

// The last report of a stopping host is sent after the stop event was set:
// short enough that the host is gone within the agent's 5 s grace.
inline constexpr std::uint32_t kFinalReportDeadlineMs = 2000;

class RemoteSignalingClient {
public:
    // Throws std::invalid_argument when any value is empty. stopEvent (an
    // event HANDLE, may be null) must outlive the client.
    RemoteSignalingClient(std::wstring serverUrl, std::wstring credential, std::string deviceId,
                          void* stopEvent = nullptr);

    JoinResult Join(const std::string& sessionId) const;
    SignalingResult SendSignal(const std::string& sessionId, const std::string& sessionToken,
                               const std::string& kind, const std::string& payload) const;
    SignalBatchResult PullSignals(const std::string& sessionId, const std::string& sessionToken,
                                  std::int64_t afterId) const;
    SignalingResult ReportConnectionState(const std::string& sessionId, const std::string& sessionToken,
                                          const std::string& state, const std::string& connectionType,
                                          const std::string& transportProtocol, const std::string& error) const;
    // DISCONNECTED with an empty error, sent whether or not the stop event is
    // set, within kFinalReportDeadlineMs.
    SignalingResult ReportFinalState(const std::string& sessionId, const std::string& sessionToken,
                                     const std::string& connectionType, const std::string& transportProtocol) const;

private:
    SignalingResult PostState(const std::string& sessionId, const std::string& sessionToken, const std::string& body,
                              bool final) const;
    SignalingResult Request(const wchar_t* method, const std::wstring& path, const std::wstring& headerName,
                            const std::wstring& headerValue, const std::string& body, bool final = false) const;

    std::wstring serverUrl_;
    std::wstring credential_;
    std::string deviceId_;
    void* stopEvent_;
};

}  // namespace corvel::remote
