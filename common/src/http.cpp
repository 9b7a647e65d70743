#include "corvel/http.h"

#include <stdexcept>
#include <string>

#include <windows.h>
#include <winhttp.h>

#include "corvel/unique_handle.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT
#define WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT 7
#endif

namespace corvel {
namespace {

struct WinHttpHandleTraits {
    using pointer = HINTERNET;
    static pointer Invalid() noexcept { return nullptr; }
    static bool IsValid(pointer h) noexcept { return h != nullptr; }
    static void Close(pointer h) noexcept { ::WinHttpCloseHandle(h); }
};
using UniqueInternet = UniqueHandle<WinHttpHandleTraits>;

constexpr DWORD kTls12And13 = 0x2800;
constexpr DWORD kTls12 = 0x800;
constexpr DWORD kRedirectPolicyNever = 0;
constexpr DWORD kRedirectPolicyDisallowHttpsToHttp = 1;

struct CrackedUrl {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
};

CrackedUrl CrackServerUrl(std::wstring_view serverUrl) {
    const std::wstring url(serverUrl);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        throw std::runtime_error("invalid server URL");
    }
    CrackedUrl cracked;
    cracked.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (parts.lpszHostName != nullptr) cracked.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    cracked.port = parts.nPort;
    if (parts.lpszUrlPath != nullptr) cracked.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    return cracked;
}

UniqueInternet OpenSession() {
    UniqueInternet session(::WinHttpOpen(L"CorvelNative/0.2", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        // Systems before Windows 8.1 know no automatic proxy type.
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER || error == ERROR_CALL_NOT_IMPLEMENTED) {
            session.reset(::WinHttpOpen(L"CorvelNative/0.2", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        }
    }
    if (!session) throw std::runtime_error("WinHttpOpen failed");
    return session;
}

bool SetDwordOption(HINTERNET handle, DWORD option, DWORD value) {
    return ::WinHttpSetOption(handle, option, &value, sizeof(value)) != FALSE;
}

}  // namespace

HttpResponse HttpRequest(std::wstring_view serverUrl, std::wstring_view method, std::wstring_view path,
                         const HttpHeaderList& headers, std::string_view body, const HttpProgressCallback& progress,
                         std::uint32_t timeoutMs) {
    const CrackedUrl url = CrackServerUrl(serverUrl);
    const std::wstring requestPath = JoinRequestPath(url.path, path);

    UniqueInternet session = OpenSession();
    if (url.secure && !SetDwordOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, kTls12And13) &&
        !SetDwordOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, kTls12)) {
        throw std::runtime_error("TLS 1.2 unavailable; install Windows security updates and verify the system clock");
    }

    const HttpTimeouts timeouts = HttpTimeoutsFor(timeoutMs);
    ::WinHttpSetTimeouts(session.get(), timeouts.resolve, timeouts.connect, timeouts.send, timeouts.receive);
    // Wine's WinHttpSetTimeouts does not bound the wait for the response head;
    // the explicit option does, as the receive time-out does on Windows.
    SetDwordOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(timeouts.receive));

    UniqueInternet connection(::WinHttpConnect(session.get(), url.host.c_str(), url.port, 0));
    if (!connection) throw std::runtime_error("WinHttpConnect failed");

    const std::wstring verb(method);
    UniqueInternet request(::WinHttpOpenRequest(connection.get(), verb.c_str(), requestPath.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) throw std::runtime_error("WinHttpOpenRequest failed");

    // WinHTTP sends the caller's headers and body on to wherever a redirect
    // points, another server included: a request that carries a credential
    // or a body gets the redirect itself as its reply.
    const DWORD redirectPolicy =
        headers.empty() && body.empty() ? kRedirectPolicyDisallowHttpsToHttp : kRedirectPolicyNever;
    if (!SetDwordOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, redirectPolicy)) {
        throw std::runtime_error("WinHttpSetOption redirect policy failed");
    }

    const std::wstring headerBlock = BuildRequestHeaderBlock(headers, !body.empty());
    if (body.size() > 0xFFFFFFFFu) throw std::runtime_error("HTTP request failed");
    const DWORD bodyLength = static_cast<DWORD>(body.size());
    void* bodyData = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    if (!::WinHttpSendRequest(request.get(), headerBlock.c_str(), static_cast<DWORD>(headerBlock.size()), bodyData,
                              bodyLength, bodyLength, 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
        throw std::runtime_error("HTTP request failed");
    }

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        response.status = status;
    }
    DWORD contentLength = 0;
    size = sizeof(contentLength);
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &contentLength, &size, WINHTTP_NO_HEADER_INDEX)) {
        contentLength = 0;
    }

    for (;;) {
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request.get(), &available)) {
            throw std::runtime_error("HTTP response read failed");
        }
        if (available == 0) return response;
        const std::size_t offset = response.body.size();
        response.body.resize(offset + available);
        DWORD read = 0;
        if (!::WinHttpReadData(request.get(), response.body.data() + offset, available, &read)) {
            throw std::runtime_error("HTTP response read failed");
        }
        response.body.resize(offset + read);
        if (progress) progress(response.body.size(), contentLength);
    }
}

}  // namespace corvel
