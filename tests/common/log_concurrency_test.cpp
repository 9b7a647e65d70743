// Concurrent writers of the log: threads of one process and two processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Every line of every writer arrives whole, once.
void ExpectAllLinesWhole(const std::string& text, const std::string& timePrefix, const std::set<std::string>& tags,
                         int perTag) {
    const std::regex pattern(R"(\[service\] ([A-Za-z0-9]+) ([0-9]+) \xE4\xB8\xAD\xE6\x96\x87\xE5\x86\x85\xE5\xAE\xB9 x{100})");
    std::set<std::string> seen;
    std::size_t count = 0;
    for (const std::string& line : Lines(text)) {
        ++count;
        ASSERT_EQ(line.rfind(timePrefix, 0), 0u) << line;
        std::smatch m;
        const std::string rest = line.substr(timePrefix.size());
        ASSERT_TRUE(std::regex_match(rest, m, pattern)) << line;
        ASSERT_TRUE(tags.count(m[1].str())) << line;
        EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << "twice: " << line;
    }
    EXPECT_EQ(count, tags.size() * static_cast<std::size_t>(perTag));
    EXPECT_EQ(seen.size(), tags.size() * static_cast<std::size_t>(perTag));
}

std::wstring Message(const std::string& tag, int i) {
    return std::wstring(tag.begin(), tag.end()) + L" " + std::to_wstring(i) + L" 中文内容 " + std::wstring(100, L'x');
}

// A reader of the log holding the byte the writers lock, as any local user
// who may read the log can.
class HeldLockByte {
public:
    explicit HeldLockByte(const fs::path& file)
        : reader_(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr)) {
        range_.OffsetHigh = 0x7FFFFFFF;
        held_ = reader_ &&
                ::LockFileEx(reader_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range_);
    }
    ~HeldLockByte() { Release(); }
    bool Held() const { return held_; }
    void Release() {
        if (held_) ::UnlockFileEx(reader_.get(), 0, 1, 0, &range_);
        held_ = false;
    }

private:
    UniqueFile reader_;
    OVERLAPPED range_ = {};
    bool held_ = false;
};

class ConcurrentLogTest : public LogWriterTest, public ::testing::WithParamInterface<bool> {
protected:
    fs::path File() const { return GetParam() ? DayFile(L"server-2026-05-06.log") : ClientLog(); }
    std::string TimePrefix() const { return GetParam() ? "2026-05-06 07:08:09 " : "[2026-5-6 7:8:9] "; }
};

TEST_P(ConcurrentLogTest, LinesOfSeveralThreadsAreNeverTornOrLost) {
    SetServerLogMode(GetParam());
    g_now = Time(2026, 5, 6, 7, 8, 9);
    constexpr int kThreads = 8;
    constexpr int kLines = 120;
    std::set<std::string> tags;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const std::string tag = "t" + std::to_string(t);
        tags.insert(tag);
        threads.emplace_back([tag] {
            for (int i = 0; i < kLines; ++i) WriteLog(L"service", Message(tag, i));
        });
    }
    for (auto& t : threads) t.join();
    ExpectAllLinesWhole(ReadAll(File()), TimePrefix(), tags, kLines);
}

TEST_P(ConcurrentLogTest, LinesOfTwoProcessesAreNeverTornOrLost) {
    const std::wstring self = ModuleFilePath();
    const std::wstring driver = self.substr(0, self.find_last_of(L'\\') + 1) + L"common_test_driver.exe";
    const std::wstring startName = L"Local\\CorvelLogStart" + std::to_wstring(::GetCurrentProcessId());
    UniqueEvent start(::CreateEventW(nullptr, TRUE, FALSE, startName.c_str()));
    ASSERT_TRUE(start);
    constexpr int kLines = 300;
    std::vector<UniqueProcess> children;
    for (const wchar_t* tag : {L"pa", L"pb"}) {
        std::wstring command = L"\"" + driver + L"\" log " + (GetParam() ? L"server" : L"client") + L" 2026-05-06 " +
                               tag + L" " + std::to_wstring(kLines) + L" " + startName;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(::CreateProcessW(driver.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &si, &pi))
            << ::GetLastError();
        ::CloseHandle(pi.hThread);
        children.emplace_back(pi.hProcess);
    }
    ::SetEvent(start.get());
    for (auto& child : children) {
        ASSERT_EQ(::WaitForSingleObject(child.get(), 120000), WAIT_OBJECT_0);
        DWORD code = 99;
        ::GetExitCodeProcess(child.get(), &code);
        EXPECT_EQ(code, 0u);
    }
    ExpectAllLinesWhole(ReadAll(File()), TimePrefix(), {"pa", "pb"}, kLines);
}

// Any local user who may read the log can take the byte the writers lock;
// lines must still be written, without waiting for it.
TEST_P(ConcurrentLogTest, ALockByteHeldByAReaderDelaysNoLine) {
    SetServerLogMode(GetParam());
    g_now = Time(2026, 5, 6, 7, 8, 9);
    WriteLog(L"service", Message("before", 0));
    HeldLockByte held(File());
    ASSERT_TRUE(held.Held());
    UniqueEvent done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(done);
    // Detached: a writer stuck on the lock must fail the test, not hang it.
    std::thread([event = done.get()] {
        for (int i = 0; i < 3; ++i) WriteLog(L"service", Message("held", i));
        ::SetEvent(event);
    }).detach();
    ASSERT_EQ(::WaitForSingleObject(done.get(), 10000), WAIT_OBJECT_0) << "a writer waits for the held lock";
    held.Release();
    ExpectAllLinesWhole(ReadAll(File()).substr(ReadAll(File()).find("\r\n") + 2), TimePrefix(), {"held"}, 3);
}

// With the byte held, a line pays for the wait once, not each line: a burst
// costs about what it costs with the byte free. Printed; the bound is loose
// (the old wait cost every line of the burst 0.1 s, 4 s in all).
TEST_P(ConcurrentLogTest, ABurstWithTheLockByteHeldCostsAboutWhatItCostsWithout) {
    SetServerLogMode(GetParam());
    g_now = Time(2026, 5, 6, 7, 8, 9);
    WriteLog(L"service", Message("before", 0));
    constexpr int kLines = 40;
    const auto burst = [](const std::string& tag) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) WriteLog(L"service", Message(tag, i));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const double freeMs = burst("free");
    HeldLockByte held(File());
    ASSERT_TRUE(held.Held());
    const double heldMs = burst("held");
    held.Release();
    // Once the byte is free again the lines take it again.
    const double againMs = burst("again");
    std::printf("%s mode, %d lines: %.1f ms with the lock byte free, %.1f ms held, %.1f ms free again\n",
                GetParam() ? "server" : "client", kLines, freeMs, heldMs, againMs);
    EXPECT_LT(heldMs, freeMs + 2000.0);
    const std::string text = ReadAll(File());
    ExpectAllLinesWhole(text.substr(text.find("\r\n") + 2), TimePrefix(), {"free", "held", "again"}, kLines);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrentLogTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "server" : "client"; });

}  // namespace
}  // namespace corvel
