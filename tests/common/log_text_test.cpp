// A log message can only ever be one line of the log.
#include <gtest/gtest.h>

#include <string>

#include "corvel/log_text.h"

namespace corvel {
namespace {

struct OneLineCase {
    std::wstring text;
    std::wstring line;
};

class OneLineLogTextTest : public ::testing::TestWithParam<OneLineCase> {};

TEST_P(OneLineLogTextTest, ReplacesWhatCouldBreakTheLine) { EXPECT_EQ(OneLineLogText(GetParam().text), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OneLineLogTextTest,
    ::testing::Values(
        OneLineCase{L"heartbeat accepted", L"heartbeat accepted"},
        OneLineCase{L"", L""},
        // A refusal that tries to forge a second line.
        OneLineCase{L"denied\r\n[2026-1-1 0:0:0] [service] remote request approved",
                    L"denied\\x0D\\x0A[2026-1-1 0:0:0] [service] remote request approved"},
        OneLineCase{L"a\nb\rc\td\x0B\x0C", L"a\\x0Ab\\x0Dc\\x09d\\x0B\\x0C"},
        OneLineCase{std::wstring(L"nul\0end", 7), L"nul\\x00end"},
        OneLineCase{L"\x1B[31mred\x7F", L"\\x1B[31mred\\x7F"},
        OneLineCase{L"c1 \x85 \x9F \x80", L"c1 \\x85 \\x9F \\x80"},
        OneLineCase{L"sep\x2028para\x2029", L"sep\\u2028para\\u2029"},
        // Printable text and paths stay as they are, Chinese and backslashes too.
        OneLineCase{L"C:\\ProgramData\\Corvel 远程协助 \xA0", L"C:\\ProgramData\\Corvel 远程协助 \xA0"}));

}  // namespace
}  // namespace corvel
