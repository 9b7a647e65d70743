#include "corvel/log_text.h"

namespace corvel {

std::wstring OneLineLogText(std::wstring_view text) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        const auto unit = static_cast<unsigned long>(c);
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
            out += L"\\x";
            out += kHex[unit >> 4];
            out += kHex[unit & 0xF];
        } else if (unit == 0x2028) {
            out += L"\\u2028";
        } else if (unit == 0x2029) {
            out += L"\\u2029";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace corvel
