// What the fuzz targets share: a check that holds in every build type and
// the text the JSON writer keeps of a value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                           \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

namespace corvel::fuzz {

// The bytes of value that survive JsonEscape: control bytes other than
// backspace, tab, line feed, form feed and carriage return are dropped.
inline std::string EscapeKept(std::string_view value) {
    std::string kept;
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D) kept.push_back(c);
    }
    return kept;
}

// A value that ends like the quoted key name (or is the name) makes the
// raw search take it for that key: the first occurrence wins, by design.
inline bool PosesAsKey(std::string_view value, std::string_view key) {
    const std::string kept = EscapeKept(value);
    const std::string quoted = "\"" + std::string(key);
    return kept == key ||
           (kept.size() >= quoted.size() && kept.compare(kept.size() - quoted.size(), quoted.size(), quoted) == 0);
}

inline bool Within(std::string_view part, std::string_view whole) { return part.size() <= whole.size(); }

}  // namespace corvel::fuzz
