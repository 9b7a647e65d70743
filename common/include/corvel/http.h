// One HTTP(S) request through WinHTTP; any status is returned, only
// transport failures throw (std::runtime_error with fixed English texts).
#pragma once

#include <cstdint>
#include <functional>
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

// timeoutMs 0 selects the default time-outs.
HttpResponse HttpRequest(std::wstring_view serverUrl, std::wstring_view method, std::wstring_view path,
                         const HttpHeaderList& headers, std::string_view body,
                         const HttpProgressCallback& progress = {}, std::uint32_t timeoutMs = 0);

// Windows-free pieces of the request, exposed for tests.
struct HttpTimeouts {
    int resolve;
    int connect;
    int send;
    int receive;
};
HttpTimeouts HttpTimeoutsFor(std::uint32_t timeoutMs);
std::wstring JoinRequestPath(std::wstring_view basePath, std::wstring_view path);
std::wstring BuildRequestHeaderBlock(const HttpHeaderList& headers, bool hasBody);

}  // namespace corvel
