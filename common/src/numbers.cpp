#include "corvel/numbers.h"

#include <cwctype>

namespace corvel {

std::optional<std::uint32_t> ParseUnsigned32(std::wstring_view text) {
    std::size_t i = 0;
    // All the runtime counts as white space, an IME's full-width space too.
    while (i < text.size() && std::iswspace(static_cast<std::wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    std::uint64_t magnitude = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        digits = true;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - L'0');
        if (magnitude > 0xFFFFFFFFull) return std::nullopt;
    }
    if (!digits) return std::nullopt;
    const auto value = static_cast<std::uint32_t>(magnitude);
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

}  // namespace corvel
