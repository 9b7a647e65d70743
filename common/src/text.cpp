#include "corvel/text.h"

#include <climits>
#include <stdexcept>

#include <windows.h>

namespace corvel {
namespace {

constexpr unsigned int kCodePageGbk = 936;

bool IsCountedForRepair(wchar_t u) {
    return (u >= 0x00C0 && u <= 0x00FF) || u == 0x0192 || u == 0x20AC;
}

bool HasIdeograph(const std::wstring& text) {
    for (wchar_t u : text) {
        if ((u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF)) return true;
    }
    return false;
}

// UTF-8 that was read once as Latin-1 and encoded again: undo that when the
// result is plainly Chinese.
std::wstring RepairDoubleEncoding(std::wstring w) {
    std::size_t count = 0;
    for (wchar_t u : w) {
        if (IsCountedForRepair(u)) ++count;
    }
    if (count < 2 || count * 2 < w.size()) return w;
    std::string bytes;
    bytes.reserve(w.size());
    for (wchar_t u : w) {
        if (u > 0xFF) return w;
        bytes.push_back(static_cast<char>(u));
    }
    std::wstring decoded = MultiByteToWideString(CP_UTF8, MB_ERR_INVALID_CHARS, bytes);
    if (decoded.empty() || !HasIdeograph(decoded)) return w;
    return decoded;
}

}  // namespace

std::wstring MultiByteToWideString(unsigned int codePage, unsigned long flags, std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int inLength = static_cast<int>(bytes.size());
    const int length = ::MultiByteToWideChar(codePage, flags, bytes.data(), inLength, nullptr, 0);
    if (length <= 0) return {};
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    if (::MultiByteToWideChar(codePage, flags, bytes.data(), inLength, out.data(), length) == 0) return {};
    return out;
}

std::wstring Utf8ToWide(std::string_view bytes) {
    if (bytes.empty()) return {};
    std::wstring w = MultiByteToWideString(CP_UTF8, MB_ERR_INVALID_CHARS, bytes);
    if (w.empty()) w = MultiByteToWideString(kCodePageGbk, 0, bytes);
    if (w.empty()) return std::wstring(1, L'\xFFFD');
    return RepairDoubleEncoding(std::move(w));
}

std::string WideToUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("WideCharToMultiByte failed");
    const int inLength = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) throw std::runtime_error("WideCharToMultiByte failed");
    std::string out(static_cast<std::size_t>(length), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), inLength, out.data(), length, nullptr,
                              nullptr) == 0) {
        throw std::runtime_error("WideCharToMultiByte failed");
    }
    return out;
}

}  // namespace corvel
