// The parts of a request that need no WinHTTP call.
#include "corvel/http.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace corvel {
namespace {

bool EqualsAsciiNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i];
        wchar_t y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

// CR or LF would end the header early and start another; NUL cuts it short.
bool IsHeaderText(std::wstring_view text) { return text.find_first_of(std::wstring_view(L"\r\n\0", 3)) == std::wstring_view::npos; }

}  // namespace

HttpTimeouts HttpTimeoutsFor(std::uint32_t timeoutMs) {
    if (timeoutMs == 0) return {5000, 5000, 10000, 10000};
    int value = 10000;
    if (timeoutMs < 500) value = 500;
    else if (timeoutMs <= 10000) value = static_cast<int>(timeoutMs);
    return {value, value, value, value};
}

std::uint32_t HttpDeadlineMs(const HttpTimeouts& t) {
    const std::int64_t sum = static_cast<std::int64_t>(t.resolve) + t.connect + t.send + 2 * static_cast<std::int64_t>(t.receive);
    return sum <= 0 ? 0u : static_cast<std::uint32_t>(sum);
}

std::uint64_t HttpUpfrontReserve(std::uint64_t declaredLength, std::uint64_t maxBodyBytes) {
    const std::uint64_t reserve = declaredLength < maxBodyBytes ? declaredLength : maxBodyBytes;
    // A larger body gets its whole length once it has begun (HttpBodyRoom);
    // a part of it reserved here would only be copied and freed then.
    return reserve <= kHttpMaxUpfrontReserveBytes ? reserve : 0;
}

char* HttpBodyRoom(std::string& body, std::size_t more, std::uint64_t declaredLength, std::uint64_t maxBodyBytes) {
    const std::size_t offset = body.size();
    const std::uint64_t whole = declaredLength < maxBodyBytes ? declaredLength : maxBodyBytes;
    if (offset > 0 && body.capacity() < whole && whole >= offset + more && whole <= body.max_size()) {
        try {
            body.reserve(static_cast<std::size_t>(whole));
        } catch (const std::bad_alloc&) {
            // No block of that size: growing piece by piece may still fit a
            // body that ends sooner than it declared.
        } catch (const std::length_error&) {
        }
    }
    body.resize(offset + more);
    return body.data() + offset;
}

HttpPaceWatch::HttpPaceWatch(const HttpBodyPace& pace, std::uint64_t headMs) : pace_(pace), windowStartMs_(headMs) {}

bool HttpPaceWatch::Keeps(std::uint64_t nowMs, std::uint64_t received) {
    if (pace_.windowMs == 0 || nowMs < windowStartMs_ + pace_.windowMs) return true;
    if (received - windowStartBytes_ < pace_.floorBytes) return false;
    windowStartMs_ = nowMs;
    windowStartBytes_ = received;
    return true;
}

std::uint32_t HttpPaceWatch::WaitMs(std::uint64_t nowMs) const {
    const std::uint64_t end = windowStartMs_ + pace_.windowMs;
    return nowMs >= end ? 0u : static_cast<std::uint32_t>(end - nowMs);
}

bool HttpReplyHasBody(std::wstring_view method, std::uint32_t status) {
    return method != L"HEAD" && status != 204 && status != 304;
}

std::wstring JoinRequestPath(std::wstring_view basePath, std::wstring_view path) {
    std::wstring joined(basePath);
    if (!joined.empty() && joined.back() == L'/') joined.pop_back();
    joined.append(path);
    if (joined.empty() || joined.front() != L'/') joined.insert(joined.begin(), L'/');
    return joined;
}

std::wstring BuildRequestHeaderBlock(const HttpHeaderList& headers, bool hasBody) {
    std::wstring block = L"Accept: application/json\r\n";
    if (hasBody) {
        bool callerContentType = false;
        for (const auto& h : headers) {
            if (EqualsAsciiNoCase(h.name, L"Content-Type")) {
                callerContentType = true;
                break;
            }
        }
        if (!callerContentType) block += L"Content-Type: application/json; charset=utf-8\r\n";
    }
    for (const auto& h : headers) {
        if (!IsHeaderText(h.name) || !IsHeaderText(h.value)) {
            throw std::runtime_error("invalid request header");
        }
        block += h.name;
        block += L": ";
        block += h.value;
        block += L"\r\n";
    }
    return block;
}

}  // namespace corvel
