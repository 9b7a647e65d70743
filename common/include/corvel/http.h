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

// A body bounded by its progress instead of a fixed time: it fails once a
// window of windowMs (one after another from the response head) brings
// fewer than floorBytes. A zero window leaves the body to the deadline.
struct HttpBodyPace {
    std::uint64_t floorBytes = 0;
    std::uint32_t windowMs = 0;
};
// For packages and logos: about a minute, and far less than any line that
// still carries data brings in one.
inline constexpr HttpBodyPace kHttpDownloadPace{64u << 10, 60000};

struct HttpOptions {
    std::uint32_t timeoutMs = 0;    // 0 selects the default time-outs
    std::uint32_t deadlineMs = 0;   // the whole call (the head only with a pace); 0: HttpDeadlineMs
    void* cancelEvent = nullptr;    // an event HANDLE; once set, the call throws HttpCancelled at once
    HttpProgressCallback progress;  // runs on the request's own thread while the caller waits
    HttpBodyPace pace;              // set: the body is bounded by this instead of the deadline
};

// A body longer than maxBodyBytes throws HttpBodyTooLarge; there is no
// unbounded value. The call ends by its deadline (its pace, in a paced body)
// or its cancel event at the latest, whatever the server does: it then
// throws "HTTP request failed" (no complete head yet), "HTTP response read
// failed" (in the body) or HttpCancelled.
// A request whose caller left stays alive until its current WinHTTP call
// returns; while kMaxAbandonedHttpRequests of them are, a new call is
// refused at once with "HTTP request refused: earlier requests still
// pending", and logged.
inline constexpr int kMaxAbandonedHttpRequests = 8;
// How many of them are alive now.
int AbandonedHttpRequests();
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
// Bytes reserved before the body arrives: a declared length up to a small
// cap, nothing beyond it, so a large Content-Length alone costs nothing.
inline constexpr std::uint64_t kHttpMaxUpfrontReserveBytes = 4u << 20;
std::uint64_t HttpUpfrontReserve(std::uint64_t declaredLength, std::uint64_t maxBodyBytes);
// Grows the body by `more` bytes for the next read and returns where they
// go. Once the body has begun, a declared length (within the bound) is
// reserved in one block, so a large body never grows by doubling: its peak
// stays its size and the first read. If that block cannot be had, the body
// grows as it arrives.
char* HttpBodyRoom(std::string& body, std::size_t more, std::uint64_t declaredLength, std::uint64_t maxBodyBytes);

// The pace of one body, judged by the caller's clock (milliseconds).
class HttpPaceWatch {
public:
    HttpPaceWatch(const HttpBodyPace& pace, std::uint64_t headMs);
    // False once a window that has ended by nowMs brought less than the
    // floor; `received` is the body's byte count so far.
    bool Keeps(std::uint64_t nowMs, std::uint64_t received);
    // How long from nowMs until the current window ends.
    std::uint32_t WaitMs(std::uint64_t nowMs) const;

private:
    HttpBodyPace pace_;
    std::uint64_t windowStartMs_;
    std::uint64_t windowStartBytes_ = 0;
};
// A reply to HEAD, and a 204 or 304 reply, carries no body whatever they declare.
bool HttpReplyHasBody(std::wstring_view method, std::uint32_t status);
std::wstring JoinRequestPath(std::wstring_view basePath, std::wstring_view path);
// Throws "invalid request header" for CR, LF or NUL in a name or value.
std::wstring BuildRequestHeaderBlock(const HttpHeaderList& headers, bool hasBody);

}  // namespace corvel
