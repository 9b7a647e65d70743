// Windows-free UTF-8 encoding helper, shared by the JSON helpers.
#pragma once

#include <cstdint>
#include <string>

namespace corvel {

// Appends the UTF-8 form of codePoint; surrogate values are encoded as they
// are, values above U+10FFFF append nothing.
void AppendUtf8CodePoint(std::string& out, std::uint32_t codePoint);

}  // namespace corvel
