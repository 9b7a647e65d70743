// Raw-text search for quoted keys. This must stay a search: callers rely on
// it finding keys anywhere (nested objects, arrays, string values) and on
// starting a search at an offset they located themselves.
#include "corvel/json.h"

#include <limits>

#include "corvel/utf8.h"

namespace corvel {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::size_t SkipSpace(std::string_view text, std::size_t pos) {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
        ++pos;
    }
    return pos;
}

// The string whose opening quote is at pos, unescaped; nothing when pos is
// no quote or the text ends first.
std::optional<std::string> StringValueAt(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '"') return std::nullopt;
    const std::size_t begin = pos + 1;
    for (std::size_t i = begin; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;  // the next byte is ordinary, whatever it is
        } else if (text[i] == '"') {
            return JsonUnescape(text.substr(begin, i - begin));
        }
    }
    return std::nullopt;
}

std::string Needle(std::string_view key) {
    std::string needle;
    needle.reserve(key.size() + 2);
    needle.push_back('"');
    needle.append(key);
    needle.push_back('"');
    return needle;
}

}  // namespace

std::string JsonEscape(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            default:
                if (b >= 0x20) out.push_back(ch);  // other control bytes are dropped
                break;
        }
    }
    return out;
}

std::string JsonUnescape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size());
    const std::size_t n = literal.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = literal[i];
        if (c != '\\' || i + 1 == n) {
            out.push_back(c);
            ++i;
            continue;
        }
        const char e = literal[i + 1];
        i += 2;
        switch (e) {
            case '"': case '/': case '\\': out.push_back(e); break;
            case 'b': out.push_back('\x08'); break;
            case 'f': out.push_back('\x0C'); break;
            case 'n': out.push_back('\x0A'); break;
            case 'r': out.push_back('\x0D'); break;
            case 't': out.push_back('\x09'); break;
            case 'u': {
                std::uint32_t value = 0;
                bool ok = i + 4 <= n;
                for (std::size_t k = 0; ok && k < 4; ++k) {
                    const int d = HexDigit(literal[i + k]);
                    if (d < 0) ok = false;
                    else value = value * 16 + static_cast<std::uint32_t>(d);
                }
                if (ok) {
                    AppendUtf8CodePoint(out, value);
                    i += 4;
                } else {
                    out.push_back('u');  // the following bytes are read as ordinary text
                }
                break;
            }
            default: out.push_back(e); break;
        }
    }
    return out;
}

std::optional<std::size_t> JsonFindValue(std::string_view text, std::string_view key, std::size_t start) {
    const std::string needle = Needle(key);
    if (text.size() < needle.size() || start > text.size() - needle.size()) return std::nullopt;
    const std::size_t at = text.find(needle, start);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + needle.size();
    if (after >= text.size()) return std::nullopt;
    const std::size_t colon = text.find(':', after);
    if (colon == std::string_view::npos) return std::nullopt;
    return SkipSpace(text, colon + 1);
}

std::optional<std::string> JsonFindString(std::string_view text, std::string_view key, std::size_t start) {
    const auto pos = JsonFindValue(text, key, start);
    if (!pos) return std::nullopt;
    return StringValueAt(text, *pos);
}

JsonStringScanner::JsonStringScanner(std::string_view text, std::string_view key)
    : text_(text), key_(key), needle_(Needle(key)) {}

const std::optional<std::string>& JsonStringScanner::Find(std::size_t start) {
    static const std::optional<std::string> kNothing;
    if (searched_ && start < lastStart_) {
        // Out of order: answer it directly and start over.
        searched_ = colonSearched_ = false;
        fallback_ = JsonFindString(text_, key_, start);
        return fallback_;
    }
    if (text_.size() < needle_.size() || start > text_.size() - needle_.size()) return kNothing;
    // Each later search continues where the last one stopped, so the text is
    // walked about once in all, however many starts there are.
    if (!searched_ || (needleAt_ != std::string_view::npos && needleAt_ < start)) {
        needleAt_ = text_.find(needle_, start);
        searched_ = true;
    }
    lastStart_ = start;
    if (needleAt_ == std::string_view::npos) return kNothing;
    const std::size_t after = needleAt_ + needle_.size();
    if (after >= text_.size()) return kNothing;
    if (!colonSearched_ || (colonAt_ != std::string_view::npos && colonAt_ < after)) {
        const std::size_t colon = text_.find(':', after);
        if (!colonSearched_ || colon != colonAt_) {
            colonAt_ = colon;
            value_ = colon == std::string_view::npos ? std::nullopt : StringValueAt(text_, SkipSpace(text_, colon + 1));
        }
        colonSearched_ = true;
    }
    return colonAt_ == std::string_view::npos ? kNothing : value_;
}

std::optional<std::int64_t> JsonFindNumber(std::string_view text, std::string_view key, std::size_t start) {
    const auto pos = JsonFindValue(text, key, start);
    if (!pos) return std::nullopt;
    std::size_t i = *pos;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    // Accumulate as unsigned magnitude so the minimum value is representable.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    bool anyDigit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        if (magnitude > (limit - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
        anyDigit = true;
    }
    if (!anyDigit) return std::nullopt;
    if (negative) {
        if (magnitude == limit) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> JsonFindBool(std::string_view text, std::string_view key, std::size_t start) {
    const auto pos = JsonFindValue(text, key, start);
    if (!pos) return std::nullopt;
    const std::string_view rest = text.substr(*pos);
    if (rest.size() >= 4 && rest.substr(0, 4) == "true") return true;
    if (rest.size() >= 5 && rest.substr(0, 5) == "false") return false;
    return std::nullopt;
}

}  // namespace corvel
