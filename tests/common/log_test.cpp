// Log writer on the prefix's application-data folder, with a fixed clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "corvel/log.h"
#include "corvel/paths.h"
#include "corvel/unique_handle.h"
#include "log_fixture.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

using namespace testing_log;

TEST_F(LogWriterTest, ClientLineHasNoLeadingZerosAndNoByteOrderMark) {
    g_now = Time(2026, 3, 4, 5, 6, 7);
    WriteLog(L"service", L"hello");
    g_now = Time(2026, 12, 31, 23, 59, 0);
    WriteLog(L"remote-host", L"");
    EXPECT_EQ(ReadAll(ClientLog()), "[2026-3-4 5:6:7] [service] hello\r\n[2026-12-31 23:59:0] [remote-host] \r\n");
    EXPECT_FALSE(fs::exists(server_));
}

TEST_F(LogWriterTest, ServerLineIsZeroPaddedInDayFile) {
    SetServerLogMode(true);
    g_now = Time(2026, 3, 4, 5, 6, 7);
    WriteLog(L"service", L"hello");
    WriteLog(L"updater", L"second");
    EXPECT_EQ(ReadAll(DayFile(L"server-2026-03-04.log")),
              "2026-03-04 05:06:07 [service] hello\r\n2026-03-04 05:06:07 [updater] second\r\n");
    EXPECT_FALSE(fs::exists(ClientLog()));
}

TEST_F(LogWriterTest, AppendsToExistingFiles) {
    fs::create_directories(server_);
    std::ofstream(ClientLog(), std::ios::binary) << "earlier\r\n";
    std::ofstream(DayFile(L"server-2026-03-04.log"), std::ios::binary) << "earlier\r\n";
    g_now = Time(2026, 3, 4, 5, 6, 7);
    WriteLog(L"service", L"a");
    SetServerLogMode(true);
    WriteLog(L"service", L"b");
    EXPECT_EQ(ReadAll(ClientLog()), "earlier\r\n[2026-3-4 5:6:7] [service] a\r\n");
    EXPECT_EQ(ReadAll(DayFile(L"server-2026-03-04.log")), "earlier\r\n2026-03-04 05:06:07 [service] b\r\n");
}

TEST_F(LogWriterTest, ChineseIsWrittenAsUtf8AndUnpairedSurrogateDropsLineInBothModes) {
    g_now = Time(2026, 3, 4, 5, 6, 7);
    for (bool server : {false, true}) {
        SetServerLogMode(server);
        WriteLog(L"service", L"远程协助 已批准");
        WriteLog(L"service", L"broken \xD800 line");
        WriteLog(L"remote", L"after");
    }
    EXPECT_EQ(ReadAll(ClientLog()),
              "[2026-3-4 5:6:7] [service] \xE8\xBF\x9C\xE7\xA8\x8B\xE5\x8D\x8F\xE5\x8A\xA9 "
              "\xE5\xB7\xB2\xE6\x89\xB9\xE5\x87\x86\r\n[2026-3-4 5:6:7] [remote] after\r\n");
    EXPECT_EQ(ReadAll(DayFile(L"server-2026-03-04.log")),
              "2026-03-04 05:06:07 [service] \xE8\xBF\x9C\xE7\xA8\x8B\xE5\x8D\x8F\xE5\x8A\xA9 "
              "\xE5\xB7\xB2\xE6\x89\xB9\xE5\x87\x86\r\n2026-03-04 05:06:07 [remote] after\r\n");
}

// A text from outside can hold line breaks; each message still is one line.
TEST_F(LogWriterTest, AMessageIsOneLineWhateverItHoldsInBothModes) {
    g_now = Time(2026, 3, 4, 5, 6, 7);
    for (bool server : {false, true}) {
        SetServerLogMode(server);
        WriteLog(L"remote", L"refused: denied\r\n[2026-3-4 5:6:7] [service] remote request approved\n");
        WriteLog(L"ser\nvice", L"tab\there \x1B[2J\x85\x2028");
    }
    EXPECT_EQ(ReadAll(ClientLog()),
              "[2026-3-4 5:6:7] [remote] refused: denied\\x0D\\x0A[2026-3-4 5:6:7] [service] remote request "
              "approved\\x0A\r\n"
              "[2026-3-4 5:6:7] [ser\\x0Avice] tab\\x09here \\x1B[2J\\x85\\u2028\r\n");
    EXPECT_EQ(ReadAll(DayFile(L"server-2026-03-04.log")),
              "2026-03-04 05:06:07 [remote] refused: denied\\x0D\\x0A[2026-3-4 5:6:7] [service] remote request "
              "approved\\x0A\r\n"
              "2026-03-04 05:06:07 [ser\\x0Avice] tab\\x09here \\x1B[2J\\x85\\u2028\r\n");
}

TEST_F(LogWriterTest, ModeSwitchMovesNextLineToOtherFile) {
    g_now = Time(2026, 3, 4, 5, 6, 7);
    WriteLog(L"service", L"one");
    SetServerLogMode(true);
    EXPECT_TRUE(ServerLogMode());
    WriteLog(L"service", L"two");
    SetServerLogMode(false);
    EXPECT_FALSE(ServerLogMode());
    WriteLog(L"service", L"three");
    EXPECT_EQ(ReadAll(ClientLog()), "[2026-3-4 5:6:7] [service] one\r\n[2026-3-4 5:6:7] [service] three\r\n");
    EXPECT_EQ(ReadAll(DayFile(L"server-2026-03-04.log")), "2026-03-04 05:06:07 [service] two\r\n");
}

TEST_F(LogWriterTest, DayChangeDeletesOnlyDayFilesOlderThan29Days) {
    fs::create_directories(server_);
    const wchar_t* deleted[] = {L"server-2026-02-02.log", L"server-2025-12-31.log", L"server-1999-01-01.log"};
    const wchar_t* kept[] = {L"server-2026-02-03.log", L"server-2026-03-03.log", L"server-2026-04-01.log",
                             L"server-2026-2-2.log",   L"server-2026-02-30.log", L"native.log",
                             L"server-2026-02-02.log.bak", L"old-server-2026-02-02.log"};
    for (auto name : deleted) Touch(DayFile(name));
    for (auto name : kept) Touch(DayFile(name));
    fs::create_directories(DayFile(L"server-2026-01-01.log"));  // a folder named like a day file

    SetServerLogMode(true);
    g_now = Time(2026, 3, 4, 5, 6, 7);
    WriteLog(L"service", L"first of the day");
    for (auto name : deleted) EXPECT_FALSE(fs::exists(DayFile(name))) << fs::path(name).string();
    for (auto name : kept) EXPECT_TRUE(fs::exists(DayFile(name))) << fs::path(name).string();
    EXPECT_TRUE(fs::is_directory(DayFile(L"server-2026-01-01.log")));

    // Later lines of the same day do not scan again...
    Touch(DayFile(L"server-2026-01-02.log"));
    g_now = Time(2026, 3, 4, 23, 59, 59);
    WriteLog(L"service", L"same day");
    EXPECT_TRUE(fs::exists(DayFile(L"server-2026-01-02.log")));
    // ...the first line after midnight does.
    g_now = Time(2026, 3, 5, 0, 0, 0);
    WriteLog(L"service", L"next day");
    EXPECT_FALSE(fs::exists(DayFile(L"server-2026-01-02.log")));
    EXPECT_FALSE(fs::exists(DayFile(L"server-2026-02-03.log")));  // 30 days old now
    EXPECT_TRUE(fs::exists(DayFile(L"server-2026-03-03.log")));
}

TEST_F(LogWriterTest, CleanUpFollowsTheDateAcrossMonthsAndYears) {
    fs::create_directories(server_);
    Touch(DayFile(L"server-2025-12-16.log"));  // 30 days before 2026-01-15
    Touch(DayFile(L"server-2025-12-17.log"));  // 29 days
    SetServerLogMode(true);
    g_now = Time(2026, 1, 15, 12, 0, 0);
    WriteLog(L"service", L"x");
    EXPECT_FALSE(fs::exists(DayFile(L"server-2025-12-16.log")));
    EXPECT_TRUE(fs::exists(DayFile(L"server-2025-12-17.log")));
    g_now = Time(2026, 1, 16, 0, 0, 1);
    WriteLog(L"service", L"y");
    EXPECT_FALSE(fs::exists(DayFile(L"server-2025-12-17.log")));
    EXPECT_EQ(ReadAll(DayFile(L"server-2026-01-16.log")), "2026-01-16 00:00:01 [service] y\r\n");
}

struct ExpiryCase {
    const wchar_t* name;
    SYSTEMTIME today;
    bool expired;
};

class IsExpiredServerLogTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(IsExpiredServerLogTest, Decides) {
    EXPECT_EQ(IsExpiredServerLog(GetParam().name, GetParam().today), GetParam().expired)
        << fs::path(GetParam().name).string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsExpiredServerLogTest,
    ::testing::Values(ExpiryCase{L"server-2026-02-02.log", Time(2026, 3, 4), true},
                      ExpiryCase{L"server-2026-02-03.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"server-2026-03-04.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"server-2026-03-05.log", Time(2026, 3, 4), false},  // future
                      ExpiryCase{L"server-2030-01-01.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"server-2024-01-31.log", Time(2024, 3, 1), true},   // leap February: 30 days
                      ExpiryCase{L"server-2024-02-01.log", Time(2024, 3, 1), false},  // 29 days
                      ExpiryCase{L"server-2024-02-29.log", Time(2024, 4, 1), true},
                      ExpiryCase{L"server-1601-01-01.log", Time(2026, 3, 4), true},
                      ExpiryCase{L"server-2026-1-05.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"server-2026-01-5.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"server-2026-13-01.log", Time(2027, 3, 4), false},  // no such month
                      ExpiryCase{L"server-2025-04-31.log", Time(2026, 3, 4), false},  // no such day
                      ExpiryCase{L"server-2025-00-10.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"server-+025-01-10.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"server- 2025-1-10.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"server-2025-01-10.txt", Time(2026, 3, 4), false},
                      ExpiryCase{L"server-2025-01-10.log.", Time(2026, 3, 4), false},
                      ExpiryCase{L"xerver-2025-01-10.log", Time(2026, 3, 4), false},
                      ExpiryCase{L"SERVER-2025-01-10.LOG", Time(2026, 3, 4), false},
                      ExpiryCase{L"", Time(2026, 3, 4), false},
                      // An impossible today expires nothing.
                      ExpiryCase{L"server-2025-01-10.log", Time(2026, 2, 30), false}));

struct SafePathCase {
    const wchar_t* path;
    bool safe;
};

class IsSafePathTest : public ::testing::TestWithParam<SafePathCase> {};

TEST_P(IsSafePathTest, Decides) {
    EXPECT_EQ(IsSafePath(GetParam().path), GetParam().safe) << fs::path(GetParam().path).string();
}

INSTANTIATE_TEST_SUITE_P(Cases, IsSafePathTest,
                         ::testing::Values(SafePathCase{L"C:\\ProgramData\\Corvel\\logs\\server", true},
                                           SafePathCase{L"C:\\does\\not\\exist\\yet", true},
                                           SafePathCase{L"C:\\", true},
                                           SafePathCase{L"C:\\windows\\system32\\kernel32.dll", true},
                                           SafePathCase{L"C:relative\\x", false},
                                           SafePathCase{L"\\no\\drive", false},
                                           SafePathCase{L"relative\\x", false},
                                           SafePathCase{L"", false}));

}  // namespace
}  // namespace corvel
