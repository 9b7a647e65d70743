#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <windows.h>

#include "corvel/paths.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

TEST(ProgramInstance, DefaultsToClient) { EXPECT_EQ(ProgramInstance(), L"CLIENT"); }

TEST(ProgramDataPath, IsTheCommonApplicationDataFolder) {
    const std::wstring path = ProgramDataPath();
    EXPECT_EQ(path, L"C:\\ProgramData");
    EXPECT_NE(path.back(), L'\\');
}

struct ConfigCase {
    const wchar_t* instance;
    const wchar_t* file;
};

class DefaultConfigPathTest : public ::testing::TestWithParam<ConfigCase> {
protected:
    void TearDown() override { SetProgramInstance(L"CLIENT"); }
};

TEST_P(DefaultConfigPathTest, PicksFileByInstance) {
    SetProgramInstance(GetParam().instance);
    EXPECT_EQ(ProgramInstance(), GetParam().instance);
    EXPECT_EQ(DefaultConfigPath(), ProgramDataPath() + L"\\Corvel\\" + GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Instances, DefaultConfigPathTest,
                         ::testing::Values(ConfigCase{L"SERVER", L"server-agent.ini"},
                                           ConfigCase{L"CLIENT", L"agent.ini"},
                                           ConfigCase{L"server", L"agent.ini"},
                                           ConfigCase{L"SERVER ", L"agent.ini"},
                                           ConfigCase{L"", L"agent.ini"}));

TEST(ModuleFilePath, NamesThisProgramFile) {
    const std::wstring path = ModuleFilePath();
    ASSERT_GT(path.size(), 4u);
    EXPECT_EQ(path.substr(path.size() - 4), L".exe");
    EXPECT_TRUE(fs::path(path).is_absolute());
    EXPECT_TRUE(fs::is_regular_file(fs::path(path)));
}

TEST(OsVersionText, DescribesTheRunningSystem) {
    const std::string text = OsVersionText();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(Windows NT (0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*) SP(0|[1-9][0-9]*))")))
        << text;
    // The test prefix is set to Windows 10.
    EXPECT_EQ(text.rfind("Windows NT 10.0.", 0), 0u) << text;
}

// A scratch folder under the temporary folder, removed afterwards.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_ = fs::path(temp) / (L"corvel-common-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::wstring(test.begin(), test.end()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void WriteBytes(const fs::path& file, const std::string& bytes) {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
    }
    // UTF-16LE with byte-order mark, as the installer writes configuration files.
    void WriteUtf16(const fs::path& file, const std::wstring& text) {
        std::string bytes = "\xFF\xFE";
        for (wchar_t u : text) {
            bytes.push_back(static_cast<char>(u & 0xFF));
            bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
        }
        WriteBytes(file, bytes);
    }
    fs::path root_;
};

using ReadIniStringTest = ScratchFolder;

TEST_F(ReadIniStringTest, ReadsUtf16FileWithChineseValuesBySection) {
    const fs::path ini = root_ / L"agent.ini";
    WriteUtf16(ini,
               L"[agent]\r\nstore_name=网吧一号店\r\ntoken=agent-token\r\nserver_url=https://central.example/api/\r\n"
               L"[update]\r\ntoken=update-token\r\n");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"store_name", L""), L"网吧一号店");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"server_url", L""), L"https://central.example/api/");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"token", L""), L"agent-token");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"update", L"token", L""), L"update-token");
}

TEST_F(ReadIniStringTest, MissingFileSectionOrKeyGivesDefaultUnchanged) {
    const fs::path ini = root_ / L"agent.ini";
    WriteUtf16(ini, L"[agent]\r\nkey=value\r\nempty=\r\n");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"missing", L"默认 值"), L"默认 值");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"update", L"key", L"d"), L"d");
    EXPECT_EQ(ReadIniString((root_ / L"none.ini").wstring(), L"agent", L"key", L"d"), L"d");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"missing", L""), L"");
    // A present but empty value is not the default.
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"empty", L"d"), L"");
}

TEST_F(ReadIniStringTest, LongValueIsCutToBuffer) {
    const fs::path ini = root_ / L"agent.ini";
    std::wstring value;
    for (int i = 0; i < 5000; ++i) value.push_back(static_cast<wchar_t>(i % 2 ? L'中' : L'a' + i % 26));
    WriteUtf16(ini, L"[agent]\r\nlong=" + value + L"\r\nnext=1\r\n");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"long", L""), value.substr(0, 4095));
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"next", L""), L"1");
    const std::wstring fits = value.substr(0, 4095);
    WriteUtf16(ini, L"[agent]\r\nlong=" + fits + L"\r\n");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"long", L""), fits);
}

TEST_F(ReadIniStringTest, FileWithoutByteOrderMarkIsReadInAnsiCodePage) {
    const fs::path ini = root_ / L"ansi.ini";
    const std::wstring value = L"caf\u00E9";
    char ansi[16] = {};
    const int n = ::WideCharToMultiByte(CP_ACP, 0, value.c_str(), -1, ansi, sizeof(ansi), nullptr, nullptr);
    ASSERT_GT(n, 0);
    WriteBytes(ini, std::string("[agent]\r\nname=") + ansi + "\r\n");
    EXPECT_EQ(ReadIniString(ini.wstring(), L"agent", L"name", L""), value);
    // UTF-8 without a mark is not UTF-8 to the reader: Chinese does not survive.
    WriteBytes(ini, "[agent]\r\nname=\xE4\xB8\xAD\xE5\xBF\x83\r\n");
    const std::wstring read = ReadIniString(ini.wstring(), L"agent", L"name", L"");
    EXPECT_FALSE(read.empty());
    EXPECT_NE(read, L"中心");
}

using EnsureDirectoryTest = ScratchFolder;

TEST_F(EnsureDirectoryTest, CreatesMissingParentsAndAcceptsExisting) {
    const fs::path deep = root_ / L"a" / L"日志" / L"c";
    EnsureDirectory(deep.wstring());
    EXPECT_TRUE(fs::is_directory(deep));
    EnsureDirectory(deep.wstring());
    EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(EnsureDirectoryTest, PathUnderRegularFileIsQuietlyNotCreated) {
    const fs::path file = root_ / L"plain.txt";
    WriteBytes(file, "x");
    EnsureDirectory((file / L"sub" / L"deeper").wstring());
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_FALSE(fs::exists(file / L"sub"));
    EnsureDirectory(L"");
    EnsureDirectory(L"Q:\\no-such-drive\\x");
}

}  // namespace
}  // namespace corvel
