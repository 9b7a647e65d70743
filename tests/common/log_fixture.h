// Shared by the log writer tests: a fixed clock and a clean logs folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include "corvel/log.h"
#include "corvel/paths.h"

namespace corvel::testing_log {

namespace fs = std::filesystem;

inline SYSTEMTIME g_now = {};
inline void FakeClock(SYSTEMTIME* now) { *now = g_now; }

inline SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
    SYSTEMTIME t = {};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    return t;
}

inline std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Touch(const fs::path& file) { std::ofstream(file, std::ios::binary) << "old"; }

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t at; (at = text.find("\r\n", begin)) != std::string::npos; begin = at + 2) {
        lines.push_back(text.substr(begin, at - begin));
    }
    EXPECT_EQ(begin, text.size()) << "text does not end with CR LF";
    return lines;
}

class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs_ = fs::path(ProgramDataPath()) / L"Corvel" / L"logs";
        server_ = logs_ / L"server";
        std::error_code ec;
        fs::remove_all(logs_, ec);
        SetLogClock(&FakeClock);
        // A line on another day makes the next line of a test a day change.
        SetServerLogMode(true);
        g_now = Time(2000, 1, 1);
        WriteLog(L"service", L"reset");
        fs::remove_all(logs_, ec);
        SetServerLogMode(false);
    }
    void TearDown() override {
        SetServerLogMode(false);
        SetLogClock(nullptr);
    }
    fs::path ClientLog() const { return logs_ / L"native.log"; }
    fs::path DayFile(const wchar_t* name) const { return server_ / name; }

    fs::path logs_;
    fs::path server_;
};

}  // namespace corvel::testing_log
