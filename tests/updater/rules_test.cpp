// Windows-free rules: configuration parse rules, the plan reader and the
// texts sent to the central service and to packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/update_rules.h"

using namespace corvel::update;

namespace {

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// An in-memory configuration file: "section/key" -> value.
struct FakeIni {
    std::map<std::wstring, std::wstring> values;
    IniReader reader() const {
        return [this](std::wstring_view section, std::wstring_view key, std::wstring_view def) {
            auto it = values.find(std::wstring(section) + L"/" + std::wstring(key));
            return it == values.end() ? std::wstring(def) : it->second;
        };
    }
};

UpdateConfig Load(std::map<std::wstring, std::wstring> values, std::wstring_view role = L"CLIENT") {
    values.emplace(L"agent/server_url", L"https://central.example");
    FakeIni ini{values};
    return ReadUpdateConfig(ini.reader(), L"C:\\cfg.ini", role);
}

}  // namespace

TEST(UpdateConfigTest, DefaultsWhenOnlyServerUrlIsSet) {
    const UpdateConfig c = Load({});
    EXPECT_EQ(c.server_url, L"https://central.example");
    EXPECT_EQ(c.device_credential, L"");
    EXPECT_EQ(c.client_session_token, L"");
    EXPECT_EQ(c.platform, L"WINDOWS_CLIENT");
    EXPECT_EQ(c.current_version, L"0.12.4");
    EXPECT_EQ(c.trusted_publisher_sha1, L"");
    EXPECT_EQ(c.config_path, L"C:\\cfg.ini");
    EXPECT_EQ(c.check_seconds, 900u);
    EXPECT_TRUE(c.enabled);
    EXPECT_FALSE(c.auto_apply_regular);
    EXPECT_TRUE(c.auto_apply_patches);
}

TEST(UpdateConfigTest, PlatformDefaultFollowsTheRoleAndTheKeyOverridesIt) {
    EXPECT_EQ(Load({}, L"SERVER").platform, L"WINDOWS_SERVER");
    EXPECT_EQ(Load({{L"update/platform", L"CUSTOM"}}, L"SERVER").platform, L"CUSTOM");
    EXPECT_EQ(Load({{L"update/platform", L"WINDOWS_SERVER"}}, L"CLIENT").platform, L"WINDOWS_SERVER");
}

TEST(UpdateConfigTest, MissingServerUrlFailsTheLoadEvenWithAValidUpdateSection) {
    FakeIni ini{{{L"update/device_credential", L"cred"}, {L"update/enabled", L"true"}}};
    try {
        ReadUpdateConfig(ini.reader(), L"x.ini", L"CLIENT");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "server_url is missing");
    }
}

TEST(UpdateConfigTest, CheckSecondsRule) {
    struct Case {
        const wchar_t* text;
        std::uint32_t seconds;
    } cases[] = {
        {L"900", 900},         {L"30", 60},           {L"60", 60},          {L"86400", 86400},
        {L"100000", 86400},    {L"120s", 120},        {L"  +300", 300},     {L"", 900},
        {L"abc", 900},         {L"4294967295", 86400}, {L"4294967296", 900}, {L"99999999999", 900},
        {L"-1", 86400},        {L"-4294967236", 60},  {L"-0", 60},          {L"- 5", 900},
        {L"\t 61 trailing", 61}, {L"0x100", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "check_seconds=\"" << std::string(c.text, c.text + wcslen(c.text)) << "\"");
        EXPECT_EQ(Load({{L"update/check_seconds", c.text}}).check_seconds, c.seconds);
    }
}

TEST(UpdateConfigTest, BooleanWords) {
    struct Case {
        const wchar_t* text;
        bool value;
    } cases[] = {
        {L"yes", true},  {L"Yes", true},  {L"1", true},    {L" TRUE ", true}, {L"true", true},
        {L"on", false},  {L"y", false},   {L"0", false},   {L"", false},      {L"no", false},
        {L"true1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value=\"" << std::string(c.text, c.text + wcslen(c.text)) << "\"");
        const UpdateConfig cfg = Load({{L"update/enabled", c.text},
                                       {L"update/auto_apply_regular", c.text},
                                       {L"update/auto_apply_patches", c.text}});
        EXPECT_EQ(cfg.enabled, c.value);
        EXPECT_EQ(cfg.auto_apply_regular, c.value);
        EXPECT_EQ(cfg.auto_apply_patches, c.value);
    }
}

TEST(UpdateConfigTest, ThumbprintIsTrimmedAndUpperCasedWithSeparatorsKept) {
    const UpdateConfig c = Load({{L"update/trusted_publisher_sha1", L"  ab:cd:ef:01  "}});
    EXPECT_EQ(c.trusted_publisher_sha1, L"AB:CD:EF:01");
}

TEST(UpdateConfigTest, StringKeysAreTakenAsRead) {
    const UpdateConfig c = Load({{L"update/device_credential", L" dev cred "},
                                 {L"update/client_session_token", L"tok"},
                                 {L"update/current_version", L"1.2.3-beta"}});
    EXPECT_EQ(c.device_credential, L" dev cred ");
    EXPECT_EQ(c.client_session_token, L"tok");
    EXPECT_EQ(c.current_version, L"1.2.3-beta");
}

TEST(TextRulesTest, ToUpperAndNormalizeThumbprint) {
    EXPECT_EQ(ToUpper(L" \t server \r\n"), L"SERVER");
    EXPECT_EQ(ToUpper(L""), L"");
    EXPECT_EQ(NormalizeThumbprint(L" ab:cd-ef 01 "), L"ABCDEF01");
    EXPECT_EQ(NormalizeThumbprint(L"AB CD"), NormalizeThumbprint(L"ab-cd"));
    EXPECT_NE(NormalizeThumbprint(L"AB.CD"), L"ABCD");
}

TEST(PlanReaderTest, PlanTokenRule) {
    struct Case {
        const char* token;
        bool ok;
    } cases[] = {
        {"p-1", true},     {"A.b_c-9", true}, {"9", true},      {"", false},     {".hidden", false},
        {"-x", false},     {"_x", false},     {"a/b", false},   {"a\\b", false}, {"a b", false},
        {"a:b", false},    {"a\"b", false},   {"..", false},    {"é", false},
        // Device names, in any case and with any extension.
        {"CON", false},    {"nul", false},    {"Aux", false},   {"PRN", false},  {"NUL.exe", false},
        {"com1", false},   {"COM9", false},   {"LPT1", false},  {"lpt0", false}, {"COM1.tar.gz", false},
        {"nul.", false},
        // Words that merely begin like one are file names.
        {"CONSOLE", true}, {"NULL", true},    {"COM10", true},  {"LPT", true},   {"AUX-1", true},
        {"COMA", true},    {"p.NUL", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(IsPlanToken(c.token), c.ok);
    }
    // A longer token would make marker paths that may pass MAX_PATH.
    EXPECT_TRUE(IsPlanToken(std::string(kMaxPlanTokenLength, 'a')));
    EXPECT_FALSE(IsPlanToken(std::string(kMaxPlanTokenLength + 1, 'a')));
    EXPECT_FALSE(IsPlanToken(std::string(220, '7')));
}

TEST(PlanReaderTest, Assignments) {
    const std::string a = kHashA;
    struct Case {
        const char* name;
        std::string plan;
        std::vector<std::string> ids;
    } cases[] = {
        {"two complete entries in text order",
         R"({"assignments":[{"assignment":{"id":"p1"},"package":{"packageUrl":"https://x/1","sha256":")" + a +
             R"("}},{"assignment":{"id":"p2"},"package":{"packageUrl":"https://x/2","sha256":")" + a + R"("}}]})",
         {"p1", "p2"}},
        {"last entry without sha256 skipped, earlier entry kept",
         R"([{"assignment":{"id":"p1"},"package":{"packageUrl":"https://x/1","sha256":")" + a +
             R"("}},{"assignment":{"id":"p2"},"package":{"packageUrl":"https://x/2"}}])",
         {"p1"}},
        {"a field missing in its own package is searched on into the next entry",
         R"([{"assignment":{"id":"p1"},"package":{"packageUrl":"https://x/1"}},)"
         R"({"assignment":{"id":"p2"},"package":{"packageUrl":"https://x/2","sha256":")" + a + R"("}}])",
         {"p1", "p2"}},
        {"63 and 65 character digests",
         R"([{"assignment":{"id":"p1"},"package":{"packageUrl":"https://x/1","sha256":")" + a.substr(1) +
             R"("}},{"assignment":{"id":"p2"},"package":{"packageUrl":"https://x/2","sha256":")" + a + "b" +
             R"("}},{"assignment":{"id":"p3"},"package":{"packageUrl":"https://x/3","sha256":")" + a + R"("}}])",
         {"p3"}},
        {"empty packageUrl",
         R"([{"assignment":{"id":"p1"},"package":{"packageUrl":"","sha256":")" + a + R"("}}])", {}},
        {"no package after the assignment", R"([{"assignment":{"id":"p1"}}])", {}},
        {"id taken from the package when the assignment has none",
         R"([{"assignment":{},"package":{"id":"inner","packageUrl":"https://x/1","sha256":")" + a + R"("}}])",
         {"inner"}},
        {"ids breaking the token rule",
         R"([{"assignment":{"id":".p"},"package":{"packageUrl":"https://x/1","sha256":")" + a +
             R"("}},{"assignment":{"id":"a/b"},"package":{"packageUrl":"https://x/2","sha256":")" + a +
             R"("}},{"assignment":{"id":"a b"},"package":{"packageUrl":"https://x/3","sha256":")" + a +
             R"("}},{"assignment":{"id":"ok"},"package":{"packageUrl":"https://x/4","sha256":")" + a + R"("}}])",
         {"ok"}},
        {"number id counts as missing",
         R"([{"assignment":{"id":7},"package":{"packageUrl":"https://x/1","sha256":")" + a + R"("}}])", {}},
        {"a package written before its assignment pairs with the next package",
         R"([{"package" : {"sha256" : ")" + a + R"(", "packageUrl" : "https://x/1"}, "assignment" : {"id" : "late"}},)"
         R"({"assignment" : {"id" : "p2"}, "package" : {"packageUrl" : "https://x/2", "sha256" : ")" + a + R"("}}])",
         {"late"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (const auto& e : ParsePatchAssignments(c.plan)) ids.push_back(e.id);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(PlanReaderTest, AssignmentFieldsAreUnescaped) {
    const std::string plan =
        R"({"assignment":{"id":"p1"},"package":{"packageUrl":"https:\/\/h\/p?x=1","sha256":")" + kHashA + R"("}})";
    const auto entries = ParsePatchAssignments(plan);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].packageUrl, "https://h/p?x=1");
    EXPECT_EQ(entries[0].sha256, kHashA);
}

// Entries whose keys are missing take them from the one complete entry at the
// end; a plan of many such entries must not cost a walk to its end for each.
TEST(PlanReaderTest, ManyEntriesWithoutTheirKeysAllReadTheLastEntry) {
    constexpr std::size_t kBare = 200000;
    std::string plan;
    for (std::size_t i = 0; i < kBare; ++i) plan += R"("assignment""package")";
    plan += R"({"assignment":{"id":"last"},"package":{"packageUrl":"https://x/l","sha256":")" + kHashB + R"("}})";
    const auto entries = ParsePatchAssignments(plan);
    ASSERT_EQ(entries.size(), kBare + 1);
    for (const auto& e : entries) {
        ASSERT_EQ(e.id, "last");
        ASSERT_EQ(e.packageUrl, "https://x/l");
        ASSERT_EQ(e.sha256, kHashB);
    }
}

TEST(PlanReaderTest, Release) {
    const std::string a = kHashA;
    const std::string b = kHashB;
    struct Case {
        const char* name;
        std::string plan;
        std::optional<std::string> version;
    } cases[] = {
        {"complete", R"({"release":{"version":"1.0.0","downloadUrl":"https://x/r","sha256":")" + a + R"("}})",
         "1.0.0"},
        {"white space between colon and brace",
         R"({"release": {"version":"1.0.0","downloadUrl":"https://x/r","sha256":")" + a + R"("}})", std::nullopt},
        {"only the first release",
         R"({"release":{"version":"1.0.0","downloadUrl":"https://x/r","sha256":")" + a +
             R"("},"next":{"release":{"version":"2.0.0","downloadUrl":"https://x/s","sha256":")" + b + R"("}}})",
         "1.0.0"},
        {"an incomplete first release hides a later one",
         R"({"release":{"version":"1.0.0","downloadUrl":""},"x":{"release":{"version":"2.0.0","downloadUrl":"https://x/s","sha256":")" +
             b + R"("}}})",
         std::nullopt},
        {"version breaks the token rule",
         R"({"release":{"version":"../1","downloadUrl":"https://x/r","sha256":")" + a + R"("}})", std::nullopt},
        {"short digest", R"({"release":{"version":"1","downloadUrl":"https://x/r","sha256":"abc"}})", std::nullopt},
        {"no release", R"({"assignments":[]})", std::nullopt},
        {"release null", R"({"release":null})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto release = ParseRelease(c.plan);
        ASSERT_EQ(release.has_value(), c.version.has_value());
        if (release) {
            EXPECT_EQ(release->version, *c.version);
        }
    }
}

namespace {

std::wstring Folded(std::wstring name) {
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    return name;
}

}  // namespace

TEST(FileNameRulesTest, NamesKeepTheirIdsApartOnAFileSystemThatIgnoresCase) {
    const struct {
        const char* id;
        const wchar_t* stem;
    } patches[] = {
        {"p-1", L"p-1"},  // the names earlier builds wrote stay as they were
        {"a1", L"a1"},
        {"A1", L"A1+1"},
        {"a1A", L"a1A+4"},
        {"PA-2024-001", L"PA-2024-001+300"},
        {"release-2.0", L"_release-2.0"},
        {"Release-2.0", L"_Release-2.0+100"},
        {"RELEASE-2.0", L"_RELEASE-2.0+f70"},
        {"release2.0", L"release2.0"},
    };
    const struct {
        const char* version;
        const wchar_t* stem;
    } releases[] = {{"2.0", L"release-2.0"}, {"2.0RC", L"release-2.0RC+81"}, {"2.0rc", L"release-2.0rc"}};
    std::map<std::wstring, std::string> owners;
    auto claim = [&owners](const std::wstring& stem, const std::string& owner) {
        const auto [it, fresh] = owners.emplace(Folded(stem), owner);
        EXPECT_TRUE(fresh) << owner << " shares its files with " << it->second;
    };
    for (const auto& p : patches) {
        EXPECT_EQ(PatchFileStem(p.id), p.stem) << p.id;
        EXPECT_TRUE(IsPlanToken(p.id)) << p.id;
        claim(PatchFileStem(p.id), std::string("patch ") + p.id);
    }
    for (const auto& r : releases) {
        EXPECT_EQ(ReleaseFileStem(r.version), r.stem) << r.version;
        claim(ReleaseFileStem(r.version), std::string("release ") + r.version);
    }
}

TEST(FileNameRulesTest, TheBareIdOfEarlierBuildsIsLookedAtOnlyWhereNoOtherIdCouldHaveWrittenIt) {
    const struct {
        const char* id;
        std::optional<std::wstring> earlier;
    } cases[] = {
        {"A1", L"A1"},
        {"PA-2024-001", L"PA-2024-001"},
        {"a1", std::nullopt},           // its name has not changed
        {"release-2.0", std::nullopt},  // the bare id is the release's name
        {"Release-2.0", std::nullopt},
        {"release-2.0RC", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EarlierPatchFileStem(c.id), c.earlier) << c.id;
}

TEST(FileNameRulesTest, TheLongestTokenKeepsItsPathsWithinMaxPath) {
    // "<ProgramData>\Corvel\updates\<ROLE>\completed\" on a standard system,
    // then the name, and the suffix a name gets when it is moved aside.
    const std::size_t folder = std::wcslen(L"C:\\ProgramData\\Corvel\\updates\\CLIENT\\completed\\");
    const std::size_t aside = std::wcslen(L".aside-0123456789abcdef");
    const std::string longest(kMaxPlanTokenLength, 'R');
    for (const std::wstring& stem : {PatchFileStem(longest), ReleaseFileStem(longest)}) {
        EXPECT_LT(folder + stem.size() + std::wcslen(L".exe") + aside, 260u);
    }
}

TEST(RequestTextsTest, PlanPathInsertsValuesUnencoded) {
    UpdateConfig c;
    c.platform = L"WINDOWS CLIENT&x=1";
    c.current_version = L"0.12.4";
    EXPECT_EQ(UpdatePlanPath(c), L"/api/device/update-plan?platform=WINDOWS CLIENT&x=1&currentVersion=0.12.4");
}

TEST(RequestTextsTest, AuthorizationPrefersTheDeviceCredential) {
    UpdateConfig c;
    c.device_credential = L"dev";
    c.client_session_token = L"tok";
    auto headers = BuildAuthHeaders(c);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].name, L"Authorization");
    EXPECT_EQ(headers[0].value, L"Device dev");
    c.device_credential.clear();
    headers = BuildAuthHeaders(c);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].value, L"Client tok");
}

TEST(RequestTextsTest, PatchStateBodyEscapesEveryValue) {
    EXPECT_EQ(PatchStateBody("FAILED", "PATCH_FAILED", "say \"no\"\\\n"),
              R"({"status":"FAILED","resultCode":"PATCH_FAILED","resultMessage":"say \"no\"\\\n"})");
    EXPECT_EQ(PatchStateBody("DOWNLOADING", "", ""), R"({"status":"DOWNLOADING","resultCode":"","resultMessage":""})");
    EXPECT_EQ(PatchStatePath("p-1"), L"/api/device/patch-assignments/p-1/state");
}

TEST(RequestTextsTest, PackageCommandLines) {
    EXPECT_EQ(PackageCommandLine(L"C:\\s\\p1.exe", PatchArguments("p1", L"CLIENT")),
              L"\"C:\\s\\p1.exe\" --corvel-patch --assignment \"p1\" --instance CLIENT");
    EXPECT_EQ(PackageCommandLine(L"C:\\s\\release-2.0.exe", ReleaseArguments(L"SERVER", L"0.12.4", "2.0")),
              L"\"C:\\s\\release-2.0.exe\" --corvel-update --instance SERVER --from-version \"0.12.4\" "
              L"--to-version \"2.0\"");
}

TEST(LoopRulesTest, JitteredWaitStaysWithinItsBounds) {
    struct Case {
        std::uint32_t seconds, lowest, highest;
    } cases[] = {{900, 810, 989}, {60, 54, 65}, {86400, 77760, 95039}, {4, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const std::uint32_t l = std::max<std::uint32_t>(c.seconds / 5, 1);
        EXPECT_EQ(JitteredWaitMs(c.seconds, 0), c.lowest * 1000);
        EXPECT_EQ(JitteredWaitMs(c.seconds, l - 1), c.highest * 1000);
        EXPECT_EQ(JitteredWaitMs(c.seconds, l), c.lowest * 1000);
        for (std::uint32_t tick : {1u, 7u, 1000u, 123456789u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
            const std::uint32_t ms = JitteredWaitMs(c.seconds, tick);
            EXPECT_EQ(ms % 1000, 0u);
            EXPECT_GE(ms / 1000, c.lowest);
            EXPECT_LE(ms / 1000, c.highest);
        }
    }
}

TEST(LoopRulesTest, HexLower) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(HexLower(bytes, sizeof(bytes)), "000fa0ff");
}
