// The raw-text JSON helpers on any bytes: what they find lies in the text,
// and what the writer escapes reads back as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "corvel/json.h"
#include "fuzz_check.h"

using namespace corvel;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal text a found number must have come from: the digit run after
// the value offset, leading zeros dropped, a minus kept unless the value is 0.
std::string ExpectedDecimal(std::string_view text, std::size_t pos) {
    const bool negative = pos < text.size() && text[pos] == '-';
    std::size_t i = pos + (negative ? 1 : 0);
    std::string digits;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        if (digits.empty() && text[i] == '0') continue;
        digits.push_back(text[i]);
    }
    if (digits.empty()) return "0";
    return (negative ? "-" : "") + digits;
}

void CheckFinders(std::string_view text, std::string_view key, std::size_t start) {
    const auto pos = JsonFindValue(text, key, start);
    if (pos) {
        FUZZ_CHECK(*pos <= text.size());
        const std::string needle = "\"" + std::string(key) + "\"";
        const std::size_t at = text.find(needle, start);
        FUZZ_CHECK(at != std::string_view::npos);
        FUZZ_CHECK(at + needle.size() < *pos);
        FUZZ_CHECK(text.find(':', at + needle.size()) < *pos);
    }

    if (const auto value = JsonFindString(text, key, start)) {
        FUZZ_CHECK(pos && *pos < text.size() && text[*pos] == '"');
        // Unescaping never makes text longer, so the value fits in what follows its quote.
        FUZZ_CHECK(value->size() < text.size() - *pos);
        if (text.find('\\', *pos) == std::string_view::npos) {
            FUZZ_CHECK(text.substr(*pos + 1, value->size()) == *value);
            FUZZ_CHECK(text[*pos + 1 + value->size()] == '"');
        }
    }

    if (const auto number = JsonFindNumber(text, key, start)) {
        FUZZ_CHECK(pos && *pos < text.size());
        FUZZ_CHECK(std::to_string(*number) == ExpectedDecimal(text, *pos));
    }

    if (const auto flag = JsonFindBool(text, key, start)) {
        FUZZ_CHECK(pos);
        FUZZ_CHECK(text.substr(*pos, *flag ? 4 : 5) == (*flag ? "true" : "false"));
    }
}

void CheckRoundTrip(std::string_view value) {
    const std::string escaped = JsonEscape(value);
    const std::string kept = fuzz::EscapeKept(value);
    for (unsigned char c : escaped) FUZZ_CHECK(c >= 0x20);
    FUZZ_CHECK(JsonUnescape(escaped) == kept);
    // Embedded in a document, the escaped value ends at its own closing quote.
    const std::string document = "{\"k\":\"" + escaped + "\",\"next\":\"tail\"}";
    const auto read = JsonFindString(document, "k");
    FUZZ_CHECK(read && *read == kept);
    const auto next = JsonFindString(document, "next");
    FUZZ_CHECK(next && *next == "tail");
}

// The scanner answers a series of growing starts (here every object or
// list item, as the plan reader starts at each entry) as the plain search
// does; a start that goes back is answered too.
void CheckScanner(std::string_view text, std::string_view key) {
    JsonStringScanner scanner(text, key);
    std::size_t last = 0;
    for (std::size_t i = 0, n = 0; i < text.size() && n < 64; ++i) {
        if (text[i] != '{' && text[i] != ',' && text[i] != '[') continue;
        ++n;
        FUZZ_CHECK(scanner.Find(i) == JsonFindString(text, key, i));
        last = i;
    }
    FUZZ_CHECK(scanner.Find(last / 2) == JsonFindString(text, key, last / 2));
    FUZZ_CHECK(scanner.Find(text.size()) == JsonFindString(text, key, text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string key = input.ConsumeRandomLengthString(24);
    const std::size_t start = input.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::string text = input.ConsumeRemainingBytesAsString();

    CheckFinders(text, key, start);
    CheckFinders(text, key, 0);
    CheckRoundTrip(text);
    FUZZ_CHECK(JsonUnescape(text).size() <= text.size());
    CheckScanner(text, key);
    return 0;
}
