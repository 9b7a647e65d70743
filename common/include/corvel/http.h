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

// Thrown when a response body is longer than the caller's limit: declared so
// in its Content-Length (nothing is read then) or found so while reading.
class HttpBodyTooLarge : public std::runtime_error {
public:
    explicit HttpBodyTooLarge(std::uint32_t status)
        : std::runtime_error("HTTP response body too large"), status_(status) {}
    std::uint32_t status() const noexcept { return status_; }

private:
    std::uint32_t status_;
};

// timeoutMs 0 selects the default time-outs. maxBodyBytes 0 means no limit;
// otherwise a longer body throws HttpBodyTooLarge, and a declared length
// within the limit is reserved up front.
HttpResponse HttpRequest(std::wstring_view serverUrl, std::wstring_view method, std::wstring_view path,
                         const HttpHeaderList& headers, std::string_view body,
                         const HttpProgressCallback& progress = {}, std::uint32_t timeoutMs = 0,
                         std::uint64_t maxBodyBytes = 0);

// Windows-free pieces of the request, exposed for tests.
struct HttpTimeouts {
    int resolve;
    int connect;
    int send;
    int receive;
};
HttpTimeouts HttpTimeoutsFor(std::uint32_t timeoutMs);
std::wstring JoinRequestPath(std::wstring_view basePath, std::wstring_view path);
// Throws "invalid request header" for CR, LF or NUL in a name or value.
std::wstring BuildRequestHeaderBlock(const HttpHeaderList& headers, bool hasBody);

}  // namespace corvel
