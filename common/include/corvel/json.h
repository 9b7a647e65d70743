// JSON text helpers: JSON is written by concatenation and read by searching
// the raw text for a quoted key. Deliberately not a parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

std::string JsonEscape(std::string_view value);
std::string JsonUnescape(std::string_view literal);

std::optional<std::size_t> JsonFindValue(std::string_view text, std::string_view key, std::size_t start = 0);
std::optional<std::string> JsonFindString(std::string_view text, std::string_view key, std::size_t start = 0);
std::optional<std::int64_t> JsonFindNumber(std::string_view text, std::string_view key, std::size_t start = 0);
std::optional<bool> JsonFindBool(std::string_view text, std::string_view key, std::size_t start = 0);

// JsonFindString for one key at a series of non-decreasing starts, with the
// same results but one walk over the text for the whole series (a reply with
// many entries would otherwise be searched to its end once per entry). The
// text must outlive the scanner; a result stays valid until the next Find.
class JsonStringScanner {
public:
    JsonStringScanner(std::string_view text, std::string_view key);
    const std::optional<std::string>& Find(std::size_t start);

private:
    std::string_view text_;
    std::string key_;
    std::string needle_;
    bool searched_ = false;
    std::size_t lastStart_ = 0;
    std::size_t needleAt_ = 0;
    bool colonSearched_ = false;
    std::size_t colonAt_ = 0;
    std::optional<std::string> value_;
    std::optional<std::string> fallback_;
};

}  // namespace corvel
