// How a log message becomes part of one log line; Windows-free.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// The text with every control character (U+0000-U+001F, U+007F-U+009F)
// written as "\xHH" and the line and paragraph separators as "\u2028" and
// "\u2029": texts from outside (a centre's error, a product name) can
// neither end a log line nor start a forged one.
std::wstring OneLineLogText(std::wstring_view text);

}  // namespace corvel
