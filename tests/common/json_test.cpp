// The JSON helpers search raw text; these cases pin down what that search
// finds, including where it deliberately differs from a parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "corvel/json.h"
#include "corvel/utf8.h"

namespace corvel {
namespace {

using namespace std::string_literals;

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct CodePointCase {
    std::uint32_t codePoint;
    const char* utf8Hex;
};

class AppendUtf8CodePointTest : public ::testing::TestWithParam<CodePointCase> {};

TEST_P(AppendUtf8CodePointTest, AppendsStandardForm) {
    std::string out = "x";
    AppendUtf8CodePoint(out, GetParam().codePoint);
    EXPECT_EQ(Hex(out), std::string("78") + (GetParam().utf8Hex[0] ? " " : "") + GetParam().utf8Hex);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, AppendUtf8CodePointTest,
                         ::testing::Values(CodePointCase{0x00, "00"}, CodePointCase{0x7F, "7F"},
                                           CodePointCase{0x80, "C2 80"}, CodePointCase{0x7FF, "DF BF"},
                                           CodePointCase{0x800, "E0 A0 80"}, CodePointCase{0x4E2D, "E4 B8 AD"},
                                           CodePointCase{0xD800, "ED A0 80"}, CodePointCase{0xDFFF, "ED BF BF"},
                                           CodePointCase{0xFFFF, "EF BF BF"}, CodePointCase{0x10000, "F0 90 80 80"},
                                           CodePointCase{0x10FFFF, "F4 8F BF BF"}, CodePointCase{0x110000, ""},
                                           CodePointCase{0xFFFFFFFF, ""}));

TEST(JsonEscape, EscapesQuotesBackslashAndNamedControls) {
    EXPECT_EQ(JsonEscape("a\"b\\c\b\t\n\f\r"), R"(a\"b\\c\b\t\n\f\r)");
}

TEST(JsonEscape, DropsOtherControlBytesAndKeepsEverythingElse) {
    EXPECT_EQ(JsonEscape("a\tb\x07"s), "a\\tb");
    EXPECT_EQ(JsonEscape("\x00\x01\x1f"s), "");
    EXPECT_EQ(JsonEscape("/\x7f"), "/\x7f");
    const std::string chinese = "\xE4\xB8\xAD\xE5\xBF\x83";  // 中心
    EXPECT_EQ(JsonEscape(chinese), chinese);
    // Invalid UTF-8 is not this helper's business: it passes through.
    EXPECT_EQ(JsonEscape("\xff\xfe"), "\xff\xfe");
}

struct UnescapeCase {
    const char* name;
    std::string literal;
    std::string decoded;
};

class JsonUnescapeTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(JsonUnescapeTest, Decodes) { EXPECT_EQ(Hex(JsonUnescape(GetParam().literal)), Hex(GetParam().decoded)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonUnescapeTest,
    ::testing::Values(
        UnescapeCase{"plain", "abc", "abc"},
        UnescapeCase{"simple_escapes", R"(\"\/\\\b\f\n\r\t)", "\"/\\\b\f\n\r\t"},
        UnescapeCase{"unicode_cjk", R"(\u4e2d)", "\xE4\xB8\xAD"},
        UnescapeCase{"unicode_upper_hex", R"(\u4E2D)", "\xE4\xB8\xAD"},
        UnescapeCase{"unicode_nul", R"(a\u0000b)", "a\0b"s},
        UnescapeCase{"surrogate_pair_not_combined", R"(\ud83d\ude00)", "\xED\xA0\xBD\xED\xB8\x80"},
        UnescapeCase{"bad_hex_digit", R"(\u12G4)", "u12G4"},
        UnescapeCase{"too_few_hex_digits", R"(\u12)", "u12"},
        UnescapeCase{"u_at_end", R"(\u)", "u"},
        UnescapeCase{"unknown_escape", R"(\x)", "x"},
        UnescapeCase{"trailing_backslash", "ab\\", "ab\\"},
        UnescapeCase{"escaped_backslash_then_u", R"(\\u4e2d)", "\\u4e2d"},
        UnescapeCase{"invalid_then_valid", R"(\uZ\u0041)", "uZA"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonFindValue, ReturnsOffsetAfterColonAndWhitespace) {
    EXPECT_EQ(JsonFindValue(R"({"id":1})", "id"), 6u);
    EXPECT_EQ(JsonFindValue("{\"id\" : \t\r\n 1}", "id"), 12u);
    // The value may be the end of the text.
    EXPECT_EQ(JsonFindValue(R"({"id":)", "id"), 6u);
    EXPECT_EQ(JsonFindValue(R"({"id":  )", "id"), 8u);
}

TEST(JsonFindValue, NeedleBoundsAndMissingParts) {
    EXPECT_EQ(JsonFindValue("", "id"), std::nullopt);
    EXPECT_EQ(JsonFindValue(R"("i")", "id"), std::nullopt);      // shorter than the needle
    EXPECT_EQ(JsonFindValue(R"("id")", "id"), std::nullopt);     // nothing after the needle
    EXPECT_EQ(JsonFindValue(R"({"id" 1})", "id"), std::nullopt); // no colon anywhere after it
    EXPECT_EQ(JsonFindValue(R"({"idx":1})", "id"), std::nullopt);
    EXPECT_EQ(JsonFindValue(R"({"ID":1})", "id"), std::nullopt);
    // A start past the last possible needle position finds nothing, huge starts included.
    EXPECT_EQ(JsonFindValue(R"({"id":1})", "id", 5), std::nullopt);
    EXPECT_EQ(JsonFindValue(R"({"id":1})", "id", std::numeric_limits<std::size_t>::max()), std::nullopt);
    EXPECT_EQ(JsonFindValue(R"({"id":1})", "id", 1), 6u);
}

TEST(JsonFindValue, KeyBytesAreTakenAsTheyAre) {
    // No escaping of the key: a key with a quote builds a needle with a quote.
    EXPECT_EQ(JsonFindNumber(R"({"a"b":3})", "a\"b"), 3);
    EXPECT_EQ(JsonFindNumber(R"({"":4})", ""), 4);
    EXPECT_EQ(JsonFindString("{\"\xE4\xB8\xAD\":\"v\"}", "\xE4\xB8\xAD"), "v");
}

// Where the raw-text search and a parser part ways: these results are wanted.
struct SearchCase {
    const char* name;
    std::string text;
    std::string key;
    std::size_t start;
    std::optional<std::string> expected;
};

class JsonFindStringTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(JsonFindStringTest, Finds) {
    const auto& c = GetParam();
    EXPECT_EQ(JsonFindString(c.text, c.key, c.start), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFindStringTest,
    ::testing::Values(
        SearchCase{"plain", R"({"name":"Li"})", "name", 0, "Li"},
        SearchCase{"key_first_seen_as_value", R"({"kind":"id","id":"42"})", "id", 0, "42"},
        SearchCase{"colon_of_next_key", R"({"name":"id","x":"5"})", "id", 0, "5"},
        SearchCase{"nested_first", R"({"a":{"id":"1"},"id":"2"})", "id", 0, "1"},
        SearchCase{"start_skips_nested", R"({"a":{"id":"1"},"id":"2"})", "id", 16, "2"},
        SearchCase{"search_runs_past_object", R"({"o":{"x":1},"id":"after"})", "id", 5, "after"},
        SearchCase{"inside_array", R"({"list":[{"id":"in"}]})", "id", 0, "in"},
        SearchCase{"spaces_around_colon", R"({"id" : "x"})", "id", 0, "x"},
        SearchCase{"newlines_around_colon", "{\"id\"\n:\n\"x\"}", "id", 0, "x"},
        SearchCase{"escaped_quote_and_backslash", R"({"s":"a\"b\\c"})", "s", 0, "a\"b\\c"},
        SearchCase{"escaped_backslash_before_closing", R"({"s":"a\\"})", "s", 0, "a\\"},
        SearchCase{"unicode_escape", R"({"s":"\u4e2d\u5fc3"})", "s", 0, "\xE4\xB8\xAD\xE5\xBF\x83"},
        SearchCase{"raw_utf8", "{\"s\":\"\xE4\xB8\xAD\"}", "s", 0, "\xE4\xB8\xAD"},
        SearchCase{"empty_string", R"({"s":""})", "s", 0, ""},
        SearchCase{"missing_closing_quote", R"({"s":"abc)", "s", 0, std::nullopt},
        SearchCase{"escape_at_end", R"({"s":"abc\)", "s", 0, std::nullopt},
        SearchCase{"null", R"({"k":null})", "k", 0, std::nullopt},
        SearchCase{"number", R"({"k":12})", "k", 0, std::nullopt},
        SearchCase{"object", R"({"k":{"s":"x"}})", "k", 0, std::nullopt},
        SearchCase{"end_after_colon", R"({"k":)", "k", 0, std::nullopt},
        SearchCase{"missing_key", R"({"a":"b"})", "k", 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct NumberCase {
    const char* name;
    std::string text;
    std::optional<std::int64_t> expected;
};

class JsonFindNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonFindNumberTest, Reads) { EXPECT_EQ(JsonFindNumber(GetParam().text, "n"), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFindNumberTest,
    ::testing::Values(
        NumberCase{"positive", R"({"n":42})", 42},
        NumberCase{"negative", R"({"n":-17,"m":1})", -17},
        NumberCase{"negative_zero", R"({"n":-0})", 0},
        NumberCase{"leading_zeros", R"({"n":007})", 7},
        NumberCase{"fraction_cut", R"({"n":1.5})", 1},
        NumberCase{"exponent_cut", R"({"n":1e3})", 1},
        NumberCase{"text_end", R"({"n":5)", 5},
        NumberCase{"maximum", R"({"n":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
        NumberCase{"minimum", R"({"n":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
        NumberCase{"above_maximum", R"({"n":9223372036854775808})", std::nullopt},
        NumberCase{"below_minimum", R"({"n":-9223372036854775809})", std::nullopt},
        NumberCase{"far_above_maximum", R"({"n":99999999999999999999999})", std::nullopt},
        NumberCase{"plus_sign", R"({"n":+1})", std::nullopt},
        NumberCase{"lone_minus", R"({"n":-})", std::nullopt},
        NumberCase{"minus_space", R"({"n":- 1})", std::nullopt},
        NumberCase{"quoted", R"({"n":"7"})", std::nullopt},
        NumberCase{"boolean", R"({"n":true})", std::nullopt},
        NumberCase{"end_after_colon", R"({"n":)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoolCase {
    const char* name;
    std::string text;
    std::optional<bool> expected;
};

class JsonFindBoolTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(JsonFindBoolTest, Reads) { EXPECT_EQ(JsonFindBool(GetParam().text, "b"), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, JsonFindBoolTest,
                         ::testing::Values(BoolCase{"true_value", R"({"b":true})", true},
                                           BoolCase{"false_value", R"({"b":false})", false},
                                           BoolCase{"true_at_end", R"({"b":true)", true},
                                           BoolCase{"trueish", R"({"b":trueish})", true},
                                           BoolCase{"quoted", R"({"b":"true"})", std::nullopt},
                                           BoolCase{"capitalised", R"({"b":True})", std::nullopt},
                                           BoolCase{"truncated_true", R"({"b":tru)", std::nullopt},
                                           BoolCase{"truncated_false", R"({"b":fals)", std::nullopt},
                                           BoolCase{"number", R"({"b":1})", std::nullopt},
                                           BoolCase{"end_after_colon", R"({"b":)", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonHelpers, EscapedTextIsFoundAgainUnchanged) {
    const std::string value = "say \"hi\"\\ \t\r\n/\xE4\xB8\xAD";
    const std::string text = "{\"k\":\"" + JsonEscape(value) + "\",\"next\":\"x\"}";
    EXPECT_EQ(JsonFindString(text, "k"), value);
    EXPECT_EQ(JsonFindString(text, "next"), "x");
}

}  // namespace
}  // namespace corvel
