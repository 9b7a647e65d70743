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

}  // namespace corvel
