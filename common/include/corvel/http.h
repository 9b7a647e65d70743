// One HTTP(S) request through WinHTTP; any status is returned, only
// transport failures throw (std::runtime_error with fixed English texts).
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct HttpHeader {
    std::wstring name;
    std::wstring value;
};

using HttpHeaderList = std::vector<HttpHeader>;

struct HttpResponse {
    std::uint32_t status = 0;
    std::string body;
};

// (bytes received so far, Content-Length or 0)
using HttpProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;

// Thrown when a response body is longer than the caller's bound: declared so
// in its Content-Length (nothing is read then) or found so while reading.
class HttpBodyTooLarge : public std::runtime_error {
public:
    explicit HttpBodyTooLarge(std::uint32_t status)
        : std::runtime_error("HTTP response body too large"), status_(status) {}
    std::uint32_t status() const noexcept { return status_; }

private:
    std::uint32_t status_;
};

// Thrown when the caller's cancel event was set before or during the request.
class HttpCancelled : public std::runtime_error {
public:
    HttpCancelled() : std::runtime_error("HTTP request cancelled") {}
};

struct HttpOptions {
    std::uint32_t timeoutMs = 0;    // 0 selects the default time-outs
    std::uint32_t deadlineMs = 0;   // the whole call; 0: derived from the time-outs (HttpDeadlineMs)
    void* cancelEvent = nullptr;    // an event HANDLE; once set, the call throws HttpCancelled at once
    HttpProgressCallback progress;  // runs on the request's own thread while the caller waits
};

// A body longer than maxBodyBytes throws HttpBodyTooLarge; there is no
// unbounded value. The call ends by its deadline or its cancel event at the
// latest, whatever the server does: it then throws "HTTP request failed"
// (no complete head yet), "HTTP response read failed" (in the body) or
// HttpCancelled.
HttpResponse HttpRequest(std::wstring_view serverUrl, std::wstring_view method, std::wstring_view path,
                         const HttpHeaderList& headers, std::string_view body, std::uint64_t maxBodyBytes,
                         const HttpOptions& options = {});

// Windows-free pieces of the request, exposed for tests.
struct HttpTimeouts {
    int resolve;
    int connect;
    int send;
    int receive;
};
HttpTimeouts HttpTimeoutsFor(std::uint32_t timeoutMs);
// Resolve, connect and send once each, then the receive time-out for the
// head and once more for the body.
std::uint32_t HttpDeadlineMs(const HttpTimeouts& timeouts);
// Bytes reserved before the body arrives: never more than a small share of
// what a sender may declare, so a large Content-Length alone costs nothing.
inline constexpr std::uint64_t kHttpMaxUpfrontReserveBytes = 4u << 20;
std::uint64_t HttpUpfrontReserve(std::uint64_t declaredLength, std::uint64_t maxBodyBytes);
// A reply to HEAD, and a 204 or 304 reply, carries no body whatever they declare.
bool HttpReplyHasBody(std::wstring_view method, std::uint32_t status);
std::wstring JoinRequestPath(std::wstring_view basePath, std::wstring_view path);
// Throws "invalid request header" for CR, LF or NUL in a name or value.
std::wstring BuildRequestHeaderBlock(const HttpHeaderList& headers, bool hasBody);

}  // namespace corvel
