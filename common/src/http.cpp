#include "corvel/http.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <windows.h>
#include <winhttp.h>

#include "corvel/log.h"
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

// Read as text: a declared length past 4 GiB must not wrap to a small one.
std::optional<std::uint64_t> ContentLength(HINTERNET request) {
    wchar_t text[32] = {};
    DWORD size = sizeof(text);
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        if (*c == L' ' || *c == L'\t') continue;
        if (*c < L'0' || *c > L'9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(*c - L'0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// What a request's own thread and its caller share. The caller may leave
// (cancelled, or past the deadline) while that thread still waits inside
// WinHTTP, so the request holds copies of all it reads and owns its WinHTTP
// handles alone: no other thread closes a handle that may be in use or,
// once closed, reused by another request of the process.
struct PendingCall {
    CrackedUrl url;
    std::wstring verb;
    std::wstring requestPath;
    std::wstring headerBlock;
    bool plainRequest = false;  // no caller headers and no body
    std::string body;
    std::uint64_t maxBodyBytes = 0;
    HttpTimeouts timeouts{};
    HttpProgressCallback progress;

    UniqueEvent done;  // set when the request's thread has finished
    std::atomic<bool> abandoned{false};
    std::atomic<bool> headReceived{false};
    std::atomic<std::uint64_t> headTickMs{0};
    std::atomic<std::uint64_t> bodyBytes{0};
    std::mutex mutex;  // held while progress runs and while the caller leaves
    bool ended = false;  // the thread is past its last look at `abandoned`
    HttpResponse response;
    std::exception_ptr failure;
};

// Requests whose caller left and whose thread has not ended yet; changed
// under the request's mutex, so that leaving and ending count once.
std::atomic<int> g_abandonedAlive{0};

struct Abandoned {};

void ThrowIfAbandoned(const PendingCall& call) {
    if (call.abandoned.load()) throw Abandoned{};
}

HttpResponse Perform(PendingCall& call) {
    UniqueInternet session = OpenSession();
    if (call.url.secure && !SetDwordOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, kTls12And13) &&
        !SetDwordOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, kTls12)) {
        throw std::runtime_error("TLS 1.2 unavailable; install Windows security updates and verify the system clock");
    }

    const HttpTimeouts& timeouts = call.timeouts;
    ::WinHttpSetTimeouts(session.get(), timeouts.resolve, timeouts.connect, timeouts.send, timeouts.receive);
    // Wine's WinHttpSetTimeouts does not bound the wait for the response head;
    // the explicit option does, as the receive time-out does on Windows.
    SetDwordOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(timeouts.receive));

    UniqueInternet connection(::WinHttpConnect(session.get(), call.url.host.c_str(), call.url.port, 0));
    if (!connection) throw std::runtime_error("WinHttpConnect failed");

    UniqueInternet request(::WinHttpOpenRequest(connection.get(), call.verb.c_str(), call.requestPath.c_str(),
                                                nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                call.url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) throw std::runtime_error("WinHttpOpenRequest failed");

    // WinHTTP sends the caller's headers and body on to wherever a redirect
    // points, another server included: a request that carries a credential
    // or a body gets the redirect itself as its reply.
    const DWORD redirectPolicy = call.plainRequest ? kRedirectPolicyDisallowHttpsToHttp : kRedirectPolicyNever;
    if (!SetDwordOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, redirectPolicy)) {
        throw std::runtime_error("WinHttpSetOption redirect policy failed");
    }

    ThrowIfAbandoned(call);
    const DWORD bodyLength = static_cast<DWORD>(call.body.size());
    void* bodyData = call.body.empty() ? WINHTTP_NO_REQUEST_DATA : call.body.data();
    if (!::WinHttpSendRequest(request.get(), call.headerBlock.c_str(), static_cast<DWORD>(call.headerBlock.size()),
                              bodyData, bodyLength, bodyLength, 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
        throw std::runtime_error("HTTP request failed");
    }
    call.headTickMs = ::GetTickCount64();
    call.headReceived = true;

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        response.status = status;
    }
    const std::uint64_t maxBodyBytes = call.maxBodyBytes;
    const bool bodyExpected = HttpReplyHasBody(call.verb, response.status);
    const std::optional<std::uint64_t> declared = ContentLength(request.get());
    const std::uint64_t contentLength = declared.value_or(0);
    if (bodyExpected) {
        if (contentLength > maxBodyBytes) throw HttpBodyTooLarge(response.status);
        // A declared length alone never claims much memory.
        response.body.reserve(static_cast<std::size_t>(HttpUpfrontReserve(contentLength, maxBodyBytes)));
    }

    for (;;) {
        ThrowIfAbandoned(call);
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request.get(), &available)) {
            throw std::runtime_error("HTTP response read failed");
        }
        if (available == 0) {
            // A connection that closed before the declared end is a failed read,
            // not a shorter body.
            if (declared && bodyExpected && response.body.size() < *declared) {
                throw std::runtime_error("HTTP response read failed");
            }
            return response;
        }
        const std::size_t offset = response.body.size();
        if (offset + static_cast<std::uint64_t>(available) > maxBodyBytes) {
            // Never more than the bound in memory, whatever the sender keeps sending.
            available = static_cast<DWORD>(maxBodyBytes - offset + 1);
        }
        char* room = HttpBodyRoom(response.body, available, bodyExpected ? contentLength : 0, maxBodyBytes);
        DWORD read = 0;
        if (!::WinHttpReadData(request.get(), room, available, &read)) {
            throw std::runtime_error("HTTP response read failed");
        }
        response.body.resize(offset + read);
        call.bodyBytes = response.body.size();
        if (response.body.size() > maxBodyBytes) throw HttpBodyTooLarge(response.status);
        if (call.progress) {
            std::lock_guard<std::mutex> lock(call.mutex);
            if (call.abandoned.load()) throw Abandoned{};
            call.progress(response.body.size(), contentLength);
        }
    }
}

void RunPending(const std::shared_ptr<PendingCall>& call) {
    HttpResponse response;
    std::exception_ptr failure;
    bool finished = true;
    try {
        response = Perform(*call);
    } catch (const Abandoned&) {
        finished = false;
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->ended = true;
        if (call->abandoned.load()) {
            --g_abandonedAlive;
        } else if (finished) {
            call->response = std::move(response);
            call->failure = failure;
        }
    }
    ::SetEvent(call->done.get());
}

// What the caller waits for: the request's end, its cancel event, its
// deadline and, in a paced body, the end of each window.
enum class Outcome { Done, Cancelled, TimedOut };

Outcome AwaitCall(PendingCall& call, HANDLE cancel, DWORD deadlineMs, const HttpBodyPace& pace) {
    const HANDLE waits[2] = {call.done.get(), cancel};
    const DWORD count = cancel ? 2 : 1;
    const std::uint64_t start = ::GetTickCount64();
    std::optional<HttpPaceWatch> watch;
    for (;;) {
        const std::uint64_t now = ::GetTickCount64();
        DWORD wait = 0;
        if (pace.windowMs != 0 && call.headReceived.load()) {
            if (!watch) watch.emplace(pace, call.headTickMs.load());
            if (!watch->Keeps(now, call.bodyBytes.load())) return Outcome::TimedOut;
            wait = watch->WaitMs(now);
        } else {
            const std::uint64_t spent = now - start;
            if (spent >= deadlineMs) return Outcome::TimedOut;
            wait = static_cast<DWORD>(deadlineMs - spent);
        }
        const DWORD waited = ::WaitForMultipleObjects(count, waits, FALSE, wait);
        if (waited == WAIT_OBJECT_0) return Outcome::Done;
        if (waited == WAIT_OBJECT_0 + 1) return Outcome::Cancelled;
        if (waited != WAIT_TIMEOUT) return Outcome::TimedOut;
    }
}

}  // namespace

int AbandonedHttpRequests() { return g_abandonedAlive.load(); }

HttpResponse HttpRequest(std::wstring_view serverUrl, std::wstring_view method, std::wstring_view path,
                         const HttpHeaderList& headers, std::string_view body, std::uint64_t maxBodyBytes,
                         const HttpOptions& options) {
    const HANDLE cancel = options.cancelEvent;
    if (cancel && ::WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) throw HttpCancelled();
    // Each of them holds a thread and a socket, and may for as long as a
    // server keeps its one WinHTTP call going.
    const int alive = g_abandonedAlive.load();
    if (alive >= kMaxAbandonedHttpRequests) {
        WriteLog(L"http", L"request refused: " + std::to_wstring(alive) +
                              L" requests whose callers left are still running");
        throw std::runtime_error("HTTP request refused: earlier requests still pending");
    }

    auto call = std::make_shared<PendingCall>();
    call->url = CrackServerUrl(serverUrl);
    call->requestPath = JoinRequestPath(call->url.path, path);
    // Refused before anything is sent.
    call->headerBlock = BuildRequestHeaderBlock(headers, !body.empty());
    if (body.size() > 0xFFFFFFFFu) throw std::runtime_error("HTTP request failed");
    call->verb.assign(method);
    call->plainRequest = headers.empty() && body.empty();
    call->body.assign(body);
    call->maxBodyBytes = maxBodyBytes;
    call->timeouts = HttpTimeoutsFor(options.timeoutMs);
    call->progress = options.progress;
    call->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!call->done) throw std::runtime_error("HTTP request failed");
    const DWORD deadline = options.deadlineMs != 0 ? options.deadlineMs : HttpDeadlineMs(call->timeouts);

    try {
        std::thread([call] { RunPending(call); }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("HTTP request failed");
    }
    const Outcome outcome = AwaitCall(*call, cancel, deadline, options.pace);

    std::lock_guard<std::mutex> lock(call->mutex);
    if (outcome != Outcome::Done) {
        // The request's thread ends on its own at its next step and frees
        // what it holds; nothing of it is read. Until then it is counted.
        call->abandoned = true;
        if (!call->ended) ++g_abandonedAlive;
        if (outcome == Outcome::Cancelled) throw HttpCancelled();
        throw std::runtime_error(call->headReceived.load() ? "HTTP response read failed" : "HTTP request failed");
    }
    if (call->failure) std::rethrow_exception(call->failure);
    return std::move(call->response);
}

}  // namespace corvel
