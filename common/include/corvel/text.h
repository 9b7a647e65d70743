// UTF-8 / UTF-16 conversion through the system's code-page conversion.
#pragma once

#include <string>
#include <string_view>

#include "corvel/utf8.h"

namespace corvel {

// Empty string when the system conversion fails or yields nothing.
std::wstring MultiByteToWideString(unsigned int codePage, unsigned long flags, std::string_view bytes);

// Never fails: strict UTF-8, else code page 936, else one U+FFFD; then the
// double-encoding repair.
std::wstring Utf8ToWide(std::string_view bytes);

// Strict; throws std::runtime_error("WideCharToMultiByte failed").
std::string WideToUtf8(std::wstring_view text);

}  // namespace corvel
