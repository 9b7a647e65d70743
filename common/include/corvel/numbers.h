// Number text read the way the C runtime's string-to-unsigned-long
// conversion reads it; Windows-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel {

// Leading white space and one sign are accepted, digits are read up to the
// first other character, a minus negates modulo 2^32. Nothing when there is
// no digit or the digits exceed the unsigned 32-bit range.
std::optional<std::uint32_t> ParseUnsigned32(std::wstring_view text);

}  // namespace corvel
