#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvel/cmdline.h"

namespace corvel {
namespace {

ArgumentMap Parse(const std::vector<std::wstring>& args) {
    std::vector<std::wstring> storage{L"program.exe"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<wchar_t*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(storage.size()), argv.data());
}

struct ParseCase {
    const char* name;
    std::vector<std::wstring> args;
    ArgumentMap expected;
};

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, Maps) { EXPECT_EQ(Parse(GetParam().args), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLineTest,
    ::testing::Values(
        ParseCase{"none", {}, {}},
        ParseCase{"switch_with_value_then_flag",
                  {L"--instance", L"SERVER", L"--console"},
                  {{L"--console", L"true"}, {L"--instance", L"SERVER"}}},
        ParseCase{"switch_never_takes_switch", {L"--config", L"--console"},
                  {{L"--config", L"true"}, {L"--console", L"true"}}},
        ParseCase{"single_dash_is_a_value", {L"--config", L"-x"}, {{L"--config", L"-x"}}},
        ParseCase{"later_repetition_wins", {L"--config", L"a", L"--config", L"b"}, {{L"--config", L"b"}}},
        ParseCase{"flag_then_value_repetition", {L"--config", L"--config", L"b"}, {{L"--config", L"b"}}},
        ParseCase{"plain_argument", {L"foo"}, {{L"foo", L"true"}}},
        ParseCase{"plain_after_value", {L"--a", L"x", L"foo"}, {{L"--a", L"x"}, {L"foo", L"true"}}},
        ParseCase{"two_dashes_is_a_switch", {L"--", L"v"}, {{L"--", L"v"}}},
        ParseCase{"two_dashes_as_value_refused", {L"--a", L"--"}, {{L"--a", L"true"}, {L"--", L"true"}}},
        ParseCase{"empty_value", {L"--session", L""}, {{L"--session", L""}}},
        ParseCase{"empty_argument", {L""}, {{L"", L"true"}}},
        ParseCase{"value_with_spaces_and_chinese", {L"--config", L"C:\\配置 文件\\agent.ini"},
                  {{L"--config", L"C:\\配置 文件\\agent.ini"}}},
        ParseCase{"switch_at_end", {L"x", L"--once"}, {{L"x", L"true"}, {L"--once", L"true"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseCommandLine, ProgramNameIsSkippedAndNoArgumentVectorIsEmpty) {
    wchar_t program[] = L"--looks-like-a-switch";
    wchar_t* argv[] = {program, nullptr};
    EXPECT_TRUE(ParseCommandLine(1, argv).empty());
    EXPECT_TRUE(ParseCommandLine(0, argv).empty());
}

struct StopNameCase {
    const char* name;
    std::string sessionId;
    std::wstring reduced;  // empty: no name
};

class RemoteStopEventNameTest : public ::testing::TestWithParam<StopNameCase> {};

TEST_P(RemoteStopEventNameTest, ReducesId) {
    const auto& c = GetParam();
    const std::wstring expected = c.reduced.empty() ? L"" : L"Global\\Corvel.Remote.Stop." + c.reduced;
    EXPECT_EQ(RemoteStopEventName(c.sessionId), expected);
    const std::string kept = SanitizeRemoteSessionId(c.sessionId);
    EXPECT_EQ(std::wstring(kept.begin(), kept.end()), c.reduced);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteStopEventNameTest,
    ::testing::Values(
        StopNameCase{"kept_as_is", "rs-20260304-AbC9", L"rs-20260304-AbC9"},
        StopNameCase{"punctuation_dropped", "ab_c-1.2", L"abc-12"},
        StopNameCase{"path_and_namespace_tricks", "..\\Local\\x/y z", L"Localxyz"},
        StopNameCase{"chinese_only", "\xE4\xB8\xAD\xE5\xBF\x83", L""},
        StopNameCase{"punctuation_only", "._/\\ !", L""},
        StopNameCase{"empty", "", L""},
        StopNameCase{"high_bytes_dropped_not_widened", "a\xC3\xA9" "b", L"ab"},
        StopNameCase{"nul_dropped", std::string("a\0b", 3), L"ab"},
        StopNameCase{"exactly_96", std::string(96, 'q'), std::wstring(96, L'q')},
        StopNameCase{"cut_at_96", std::string(200, 'x'), std::wstring(96, L'x')},
        // Dropped bytes do not count towards the 96.
        StopNameCase{"cut_counts_kept_only", std::string(50, '_') + std::string(100, 'k'), std::wstring(96, L'k')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvel
