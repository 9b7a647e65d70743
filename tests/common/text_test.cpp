// Conversions against the system's own code-page conversion (under Wine).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <windows.h>

#include "corvel/text.h"
#include "corvel/utf8.h"

namespace corvel {
namespace {

using namespace std::string_literals;

TEST(Utf8ToWide, ValidUtf8IsDecodedStrictly) {
    EXPECT_EQ(Utf8ToWide("\xE4\xB8\xAD\xE5\xBF\x83"), L"中心");
    EXPECT_EQ(Utf8ToWide("plain ascii"), L"plain ascii");
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), L"\U0001F600");
    EXPECT_EQ(Utf8ToWide("a\0b"s), std::wstring(L"a\0b", 3));
    EXPECT_EQ(Utf8ToWide(""), L"");
}

TEST(Utf8ToWide, InvalidUtf8IsReadInCodePage936) {
    EXPECT_EQ(Utf8ToWide("\xD6\xD0\xD0\xC4"), L"中心");
    EXPECT_EQ(Utf8ToWide("\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 ok"), L"中文测试 ok");
    // One stray byte spoils strict UTF-8 for the whole text.
    EXPECT_EQ(Utf8ToWide("\xE4\xB8\xAD\xD6\xD0"), MultiByteToWideString(936, 0, "\xE4\xB8\xAD\xD6\xD0"));
}

TEST(Utf8ToWide, SurrogateAndOverlongFormsAreNotUtf8) {
    // CESU-style surrogates and overlong encodings fail the strict reading and
    // come out of the 936 reading instead, never as a lone surrogate.
    for (const std::string& bytes : {"\xED\xA0\x80"s, "\xC0\xAF"s, "\xE0\x80\xAF"s}) {
        const std::wstring w = Utf8ToWide(bytes);
        EXPECT_FALSE(w.empty());
        EXPECT_EQ(w, MultiByteToWideString(936, 0, bytes));
        for (wchar_t u : w) EXPECT_FALSE(u >= 0xD800 && u <= 0xDFFF);
    }
}

TEST(Utf8ToWide, RepairLeavesTextThatIsNotDoublyEncodedChinese) {
    // Every unit counted, the bytes valid UTF-8, but no ideograph: kept.
    EXPECT_EQ(Utf8ToWide("\xC3\x83\xC2\xA9\xC3\x83\xC2\xA9"), L"\u00C3\u00A9\u00C3\u00A9");
    // Counted units whose bytes are not valid UTF-8: kept.
    EXPECT_EQ(Utf8ToWide("\xC3\x80\xC3\x81"), L"\u00C0\u00C1");
    // U+20AC counts but cannot be a byte: kept.
    EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC\xE2\x82\xAC\xC3\xA4"), L"\u20AC\u20AC\u00E4");
    // Fewer than two counted units: kept.
    EXPECT_EQ(Utf8ToWide("\xC3\xA4"), L"\u00E4");
    // Counted units under half of the text: kept.
    EXPECT_EQ(Utf8ToWide("\xC3\xA4\xC3\xA4xyz"), L"\u00E4\u00E4xyz");
}

TEST(WideToUtf8, EncodesValidUtf16) {
    EXPECT_EQ(WideToUtf8(L""), "");
    EXPECT_EQ(WideToUtf8(L"中心"), "\xE4\xB8\xAD\xE5\xBF\x83");
    EXPECT_EQ(WideToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8(std::wstring(L"a\0b", 3)), "a\0b"s);
}

TEST(WideToUtf8, RefusesUnpairedSurrogates) {
    const std::wstring cases[] = {L"\xD800", L"x\xD83D", L"\xDE00y", std::wstring(L"\xDE00\xD83D"),
                                  std::wstring(L"ok\xD83D\xD83D\xDE00")};
    for (const auto& text : cases) {
        try {
            WideToUtf8(text);
            ADD_FAILURE() << "no error for a text of " << text.size() << " units";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "WideCharToMultiByte failed");
        }
    }
}

TEST(TextConversion, OwnEncoderMatchesSystemOverEveryCodePoint) {
    std::wstring all;
    std::string expected;
    for (std::uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x10000) {
            all.push_back(static_cast<wchar_t>(cp));
        } else {
            all.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        AppendUtf8CodePoint(expected, cp);
    }
    const std::string utf8 = WideToUtf8(all);
    ASSERT_EQ(utf8.size(), expected.size());
    EXPECT_TRUE(utf8 == expected);
    EXPECT_TRUE(Utf8ToWide(utf8) == all);
}

TEST(MultiByteToWideString, EmptyWhenTheSystemConversionFails) {
    EXPECT_EQ(MultiByteToWideString(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF"), L"");
    EXPECT_EQ(MultiByteToWideString(CP_UTF8, MB_ERR_INVALID_CHARS, ""), L"");
    EXPECT_EQ(MultiByteToWideString(54321, 0, "abc"), L"");  // no such code page
    EXPECT_EQ(MultiByteToWideString(936, 0, "\xD6\xD0"), L"中");
}

}  // namespace
}  // namespace corvel
