#include "signaling_client.h"

#include <stdexcept>

#include "corvel/http.h"
#include "corvel/json.h"
#include "corvel/text.h"

namespace corvel::remote {
namespace {

std::wstring RemoteSessionPath(const std::string& sessionId, const char* suffix) {
    if (sessionId.empty()) throw std::invalid_argument("remote session id is empty");
    return L"/api/remote-sessions/" + Utf8ToWide(sessionId) + Utf8ToWide(suffix);
}

void RequireToken(const std::string& sessionToken) {
    if (sessionToken.empty()) throw std::invalid_argument("remote session token is empty");
}

}  // namespace

RemoteSignalingClient::RemoteSignalingClient(std::wstring serverUrl, std::wstring credential, std::string deviceId,
                                             void* stopEvent)
    : serverUrl_(std::move(serverUrl)),
      credential_(std::move(credential)),
      deviceId_(std::move(deviceId)),
      stopEvent_(stopEvent) {
    if (serverUrl_.empty() || credential_.empty() || deviceId_.empty()) {
        throw std::invalid_argument("signaling client configuration is incomplete");
    }
}

SignalingResult RemoteSignalingClient::Request(const wchar_t* method, const std::wstring& path,
                                               const std::wstring& headerName, const std::wstring& headerValue,
                                               const std::string& body, bool final) const {
    SignalingResult result;
    HttpOptions options;
    if (final) {
        options.deadlineMs = kFinalReportDeadlineMs;
    } else {
        options.cancelEvent = stopEvent_;
    }
    try {
        const HttpResponse response =
            HttpRequest(serverUrl_, method, path, {{headerName, headerValue}}, body, kMaxSignalingReplyBytes, options);
        result.status = static_cast<std::int32_t>(response.status);
        result.body = response.body;
    } catch (const HttpCancelled& e) {
        result.cancelled = true;
        result.error = e.what();
        return result;
    } catch (const HttpBodyTooLarge&) {
        result.error = "remote signaling reply too large";
        return result;
    } catch (const std::exception& e) {
        // A failed request is a refusal like any other: the session ends in
        // order instead of unwinding past the shutdown.
        result.error = e.what();
        if (result.error.empty()) result.error = "remote signaling request failed";
        return result;
    }
    result.ok = result.status >= 200 && result.status <= 299;
    if (!result.ok) result.error = SignalingRefusalText(static_cast<std::uint32_t>(result.status), result.body);
    return result;
}

JoinResult RemoteSignalingClient::Join(const std::string& sessionId) const {
    if (sessionId.empty()) throw std::invalid_argument("remote session id is empty");
    const std::wstring header = IsAuthorizationCredential(credential_) ? L"Authorization" : L"X-Agent-Key";
    JoinResult join;
    static_cast<SignalingResult&>(join) =
        Request(L"POST", L"/api/agent/remote-sessions/" + Utf8ToWide(sessionId) + L"/join", header, credential_,
                JoinRequestBody(deviceId_));
    if (!join.ok) return join;
    join.sessionToken = JsonFindString(join.body, "sessionToken").value_or("");
    join.config.sessionId = sessionId;
    join.config.sessionToken = join.sessionToken;
    join.config.iceServers = ParseIceServers(join.body);
    join.config.sendScreen = true;
    join.config.createControlChannel = false;
    if (join.sessionToken.empty()) {
        join.ok = false;
        join.error = "signaling server did not return a session token";
    } else if (!IsUsableSessionToken(join.sessionToken)) {
        // It would go into a request header.
        join.ok = false;
        join.error = "signaling server returned an unusable session token";
        join.sessionToken.clear();
        join.config = {};
    }
    return join;
}

SignalingResult RemoteSignalingClient::SendSignal(const std::string& sessionId, const std::string& sessionToken,
                                                  const std::string& kind, const std::string& payload) const {
    if (kind.empty() || payload.empty()) throw std::invalid_argument("signal is incomplete");
    const std::string body = SignalBody(kind, payload);
    RequireToken(sessionToken);
    return Request(L"POST", RemoteSessionPath(sessionId, "/signals"), L"X-Remote-Token", Utf8ToWide(sessionToken),
                   body);
}

SignalBatchResult RemoteSignalingClient::PullSignals(const std::string& sessionId, const std::string& sessionToken,
                                                     std::int64_t afterId) const {
    const std::wstring path = RemoteSessionPath(sessionId, "/signals?after=") + Utf8ToWide(AfterIdText(afterId));
    RequireToken(sessionToken);
    SignalBatchResult batch;
    static_cast<SignalingResult&>(batch) = Request(L"GET", path, L"X-Remote-Token", Utf8ToWide(sessionToken), "");
    if (batch.ok) batch.signals = ParseSignalBatch(batch.body);
    return batch;
}

SignalingResult RemoteSignalingClient::ReportConnectionState(const std::string& sessionId,
                                                             const std::string& sessionToken, const std::string& state,
                                                             const std::string& connectionType,
                                                             const std::string& transportProtocol,
                                                             const std::string& error) const {
    return PostState(sessionId, sessionToken, ConnectionStateBody(state, connectionType, transportProtocol, error),
                     false);
}

SignalingResult RemoteSignalingClient::ReportFinalState(const std::string& sessionId, const std::string& sessionToken,
                                                        const std::string& connectionType,
                                                        const std::string& transportProtocol) const {
    return PostState(sessionId, sessionToken, ConnectionStateBody("DISCONNECTED", connectionType, transportProtocol, ""),
                     true);
}

SignalingResult RemoteSignalingClient::PostState(const std::string& sessionId, const std::string& sessionToken,
                                                 const std::string& body, bool final) const {
    RequireToken(sessionToken);
    return Request(L"POST", RemoteSessionPath(sessionId, "/connection-state"), L"X-Remote-Token",
                   Utf8ToWide(sessionToken), body, final);
}

}  // namespace corvel::remote
