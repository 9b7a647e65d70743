// Windows-side pieces in-process under Wine: URL splitting, hashing, the
// update folders and their ACL, the held staged file, package runs.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "check_loop.h"
#include "corvel/paths.h"
#include "corvel/protected_folders.h"
#include "corvel/unique_handle.h"
#include "package_run.h"
#include "package_verify.h"
#include "update_config.h"
#include "update_host.h"

using namespace corvel::update;

namespace {

template <typename F>
std::string ErrorText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

std::wstring TempFolder() {
    wchar_t buffer[MAX_PATH];
    GetTempPathW(MAX_PATH, buffer);
    std::wstring folder = std::wstring(buffer) + L"updater-test-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::wstring ThisFolder() {
    wchar_t buffer[MAX_PATH];
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path = buffer;
    return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring TestPackagePath() { return ThisFolder() + L"\\update-test-package.exe"; }

// A file held the way a verified package is.
VerifiedPackage Held(const std::wstring& path) {
    return {path, corvel::UniqueFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr))};
}

std::string ReadAll(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Under a loaded CI machine Wine has once lost a child before it started
// ("unable to start signed package" on a file that ran a moment before).
// The cases below are about what a started package gives back, and the
// start failure has its own case, so a lost start is tried again.
std::uint32_t RunStartedPackage(const VerifiedPackage& package, const std::wstring& arguments,
                                std::uint32_t timeoutMs) {
    for (int attempt = 1;; ++attempt) {
        try {
            return RunSignedPackage(package, arguments, timeoutMs);
        } catch (const std::runtime_error& e) {
            const DWORD error = GetLastError();
            if (attempt == 3 || std::string(e.what()) != "unable to start signed package") throw;
            std::fprintf(stderr, "package start failed (Windows error %lu), trying again\n", error);
        }
    }
}

}  // namespace

TEST(SplitPackageUrlTest, BaseAndPath) {
    struct Case {
        const char* url;
        const wchar_t* base;
        const wchar_t* path;
    } cases[] = {
        {"https://cdn.example/p/x.exe", L"https://cdn.example", L"/p/x.exe"},
        {"https://cdn.example:8443/x.exe?sig=a%20b&t=1", L"https://cdn.example:8443", L"/x.exe?sig=a%20b&t=1"},
        {"https://cdn.example:443/x.exe", L"https://cdn.example", L"/x.exe"},
        {"https://user:secret@cdn.example/x.exe", L"https://cdn.example", L"/x.exe"},
        {"HTTPS://cdn.example/x.exe#frag", L"HTTPS://cdn.example", L"/x.exe#frag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const SplitUrl split = SplitPackageUrl(c.url);
        EXPECT_EQ(split.baseUrl, c.base);
        EXPECT_EQ(split.path, c.path);
    }
}

TEST(SplitPackageUrlTest, AnythingButHttpsIsRefused) {
    for (const char* url : {"http://cdn.example/x.exe", "ftp://cdn.example/x.exe", "not a url", "",
                            "file:///C:/x.exe"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(ErrorText([&] { SplitPackageUrl(url); }), "package URL must use HTTPS");
    }
}

TEST(Sha256Test, KnownDigestsAndMissingFile) {
    const std::wstring folder = TempFolder();
    WriteBytes(folder + L"\\abc.bin", "abc");
    WriteBytes(folder + L"\\empty.bin", "");
    EXPECT_EQ(Sha256FileHex(folder + L"\\abc.bin"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256FileHex(folder + L"\\empty.bin"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ErrorText([&] { Sha256FileHex(folder + L"\\missing.bin"); }), "unable to finish package hash");
}

TEST(Sha256Test, BlockBoundaryDoesNotChangeTheDigest) {
    // Same content hashed from two files split differently across the 1 MiB
    // block would differ if a partial block were dropped or doubled.
    const std::wstring folder = TempFolder();
    const std::string big(1048576 + 5, 'q');
    WriteBytes(folder + L"\\big.bin", big);
    const std::string first = Sha256FileHex(folder + L"\\big.bin");
    WriteBytes(folder + L"\\big.bin", big + "x");
    EXPECT_NE(Sha256FileHex(folder + L"\\big.bin"), first);
    WriteBytes(folder + L"\\big.bin", big);
    EXPECT_EQ(Sha256FileHex(folder + L"\\big.bin"), first);
}

namespace {

bool GrantsWrite(ACCESS_MASK mask) {
    return mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                   FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL);
}

// Accounts other than the allowed ones that an ACL lets write.
std::vector<std::string> OtherWriters(PACL dacl, PSID alsoAllowed) {
    std::vector<std::string> writers;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &allowed->SidStart;
        if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) continue;
        if (alsoAllowed && EqualSid(sid, alsoAllowed)) continue;
        if (!GrantsWrite(allowed->Mask)) continue;
        wchar_t* text = nullptr;
        ConvertSidToStringSidW(sid, &text);
        corvel::UniqueLocal owner(text);
        writers.emplace_back(text ? std::string(text, text + wcslen(text)) : "?");
    }
    return writers;
}

}  // namespace

TEST(UpdateFoldersTest, AclAllowsWritingOnlyToSystemAndAdministrators) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(corvel::kProtectedFolderSddl, SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    corvel::UniqueLocal owner(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries would let users in";
    // Whoever created a folder first would otherwise stay its owner, free to
    // rewrite its DACL after every stamp.
    PSID ownerSid = nullptr;
    BOOL ownerDefaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &ownerSid, &ownerDefaulted));
    ASSERT_NE(ownerSid, nullptr);
    EXPECT_TRUE(IsWellKnownSid(ownerSid, WinBuiltinAdministratorsSid));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    EXPECT_EQ(OtherWriters(dacl, nullptr), std::vector<std::string>());
    bool system = false, admins = false, usersReadFiles = false, usersOpenFolders = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        EXPECT_TRUE(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
        if (IsWellKnownSid(sid, WinLocalSystemSid)) system = allowed->Mask == FILE_ALL_ACCESS;
        if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) admins = allowed->Mask == FILE_ALL_ACCESS;
        if (!IsWellKnownSid(sid, WinBuiltinUsersSid)) continue;
        usersReadFiles = (allowed->Mask & FILE_GENERIC_READ) == FILE_GENERIC_READ &&
                         (allowed->Header.AceFlags & OBJECT_INHERIT_ACE);
        usersOpenFolders = !(allowed->Header.AceFlags & INHERIT_ONLY_ACE) ||
                           (allowed->Header.AceFlags & CONTAINER_INHERIT_ACE);
    }
    EXPECT_TRUE(system);
    EXPECT_TRUE(admins);
    EXPECT_TRUE(usersReadFiles) << "users keep reading what is made below without a descriptor of its own";
    // A user who could open a folder could hold it open without sharing and
    // so refuse the service's own hold of it.
    EXPECT_FALSE(usersOpenFolders);
}

// Packages and markers: a user who could open one could hold it and keep
// every retry from replacing it. The logo: the tray reads it as the user.
TEST(UpdateFoldersTest, OnlyTheFilesUsersProgramsReadGiveUsersAnEntry) {
    const struct {
        const wchar_t* sddl;
        bool usersRead;
    } cases[] = {{corvel::kProtectedFileSddl, false}, {corvel::kUserReadableFileSddl, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usersRead ? "user-readable" : "service only");
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
        corvel::UniqueLocal owner(descriptor);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
        ASSERT_TRUE(present && dacl);
        EXPECT_EQ(OtherWriters(dacl, nullptr), std::vector<std::string>());
        ACCESS_MASK users = 0;
        bool others = false;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &ace));
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            PSID sid = &allowed->SidStart;
            if (IsWellKnownSid(sid, WinBuiltinUsersSid)) {
                users |= allowed->Mask;
            } else if (!IsWellKnownSid(sid, WinLocalSystemSid) && !IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
                others = true;
            }
        }
        EXPECT_FALSE(others);
        EXPECT_EQ(users, c.usersRead ? static_cast<ACCESS_MASK>(FILE_GENERIC_READ | FILE_EXECUTE) : 0u);
    }
}

TEST(UpdateFoldersTest, CreatedWithTheAclSet) {
    const std::wstring corvel = corvel::ProgramDataPath() + L"\\Corvel";
    // As ProgramData lets users add folders: a Corvel anyone may write to.
    RemoveDirectoryW(corvel.c_str());
    SECURITY_DESCRIPTOR open{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES everyone{sizeof(everyone), &open, FALSE};
    ASSERT_TRUE(CreateDirectoryW(corvel.c_str(), &everyone)) << GetLastError();

    const std::wstring root = UpdatesRoot();
    EXPECT_EQ(root, corvel + L"\\updates\\" + Role());
    for (const std::wstring& folder :
         {corvel, corvel + L"\\updates", root, root + L"\\staging", root + L"\\completed"}) {
        SCOPED_TRACE(std::string(folder.begin(), folder.end()));
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
        corvel::UniqueFile handle(CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        ASSERT_TRUE(handle);
        // Wine keeps no file ACLs: what it reads back is derived from the
        // owner and the mode bits, so only "nobody else may write" is checked.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PACL dacl = nullptr;
        PSID ownerSid = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &ownerSid, nullptr,
                                        &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        corvel::UniqueLocal owner(descriptor);
        EXPECT_EQ(OtherWriters(dacl, ownerSid), std::vector<std::string>());
    }
}

TEST(UpdateFoldersTest, HeldFoldersAndTheirParentsCannotBeRenamed) {
    const std::wstring corvel = corvel::ProgramDataPath() + L"\\Corvel";
    const std::wstring root = corvel + L"\\updates\\" + Role();
    const std::wstring chain[] = {root + L"\\staging", root + L"\\completed", root, corvel + L"\\updates", corvel};
    {
        const UpdateFolders folders;
        for (const std::wstring& folder : chain) {
            SCOPED_TRACE(std::string(folder.begin(), folder.end()));
            EXPECT_FALSE(MoveFileW(folder.c_str(), (folder + L"-moved").c_str()));
        }
    }
    // Released, the same renames go through: the refusals came from the holds.
    for (const std::wstring& folder : chain) {
        SCOPED_TRACE(std::string(folder.begin(), folder.end()));
        ASSERT_TRUE(MoveFileW(folder.c_str(), (folder + L"-moved").c_str())) << GetLastError();
        ASSERT_TRUE(MoveFileW((folder + L"-moved").c_str(), folder.c_str())) << GetLastError();
    }
}

TEST(UpdateFoldersTest, AFileWhereAFolderBelongsIsRemovedAndTheFolderMade) {
    const std::wstring completed = UpdatesRoot() + L"\\completed";
    ASSERT_TRUE(RemoveDirectoryW(completed.c_str())) << GetLastError();
    WriteBytes(completed, "not a folder");
    EXPECT_EQ(ErrorText([] { UpdateFolders(); }), "(no error)");
    const DWORD attributes = GetFileAttributesW(completed.c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

namespace {

struct PlantedName {
    const char* what;
    void (*plant)(const std::wstring& path, const std::wstring& elsewhere);
    corvel::NameClearing outcome;
};

void PlantFile(const std::wstring& path, const std::wstring&) { WriteBytes(path, "planted"); }
void PlantReadOnlyFile(const std::wstring& path, const std::wstring&) {
    WriteBytes(path, "planted");
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
}
void PlantHardLink(const std::wstring& path, const std::wstring& elsewhere) {
    CreateHardLinkW(path.c_str(), elsewhere.c_str(), nullptr);
}
void PlantFolder(const std::wstring& path, const std::wstring&) {
    CreateDirectoryW(path.c_str(), nullptr);
    WriteBytes(path + L"\\planted.dll", "MZ");
}
void PlantEmptyFolder(const std::wstring& path, const std::wstring&) { CreateDirectoryW(path.c_str(), nullptr); }
void PlantNothing(const std::wstring&, const std::wstring&) {}

std::vector<std::wstring> NamesBeside(const std::wstring& path) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const corvel::UniqueFind search(FindFirstFileW((path + L"*").c_str(), &found));
    if (!search) return names;
    do {
        names.emplace_back(found.cFileName);
    } while (FindNextFileW(search.get(), &found));
    return names;
}

}  // namespace

TEST(ClearNameTest, EachKindOfObjectLeavesTheNameFreeAndNothingElseTouched) {
    const PlantedName cases[] = {
        {"nothing", PlantNothing, corvel::NameClearing::Free},
        {"file", PlantFile, corvel::NameClearing::Removed},
        {"read-only file", PlantReadOnlyFile, corvel::NameClearing::Removed},
        {"second hard link", PlantHardLink, corvel::NameClearing::Removed},
        {"empty folder", PlantEmptyFolder, corvel::NameClearing::MovedAside},
        {"folder with a file", PlantFolder, corvel::NameClearing::MovedAside},
    };
    const std::wstring staging = UpdatesRoot() + L"\\staging";
    const std::wstring elsewhere = TempFolder() + L"\\elsewhere.txt";
    WriteBytes(elsewhere, "keep");
    for (const PlantedName& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = staging + L"\\clear-" + std::to_wstring(&c - cases) + L".exe";
        c.plant(path, elsewhere);
        const corvel::ClearedName cleared = corvel::ClearName(path, L"updater");
        EXPECT_EQ(cleared.outcome, c.outcome);
        EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "the name is still taken";
        if (c.outcome == corvel::NameClearing::MovedAside) {
            EXPECT_EQ(cleared.aside.rfind(path + L".aside-", 0), 0u);
            EXPECT_TRUE(GetFileAttributesW(cleared.aside.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
            if (c.plant == PlantFolder) EXPECT_EQ(ReadAll(cleared.aside + L"\\planted.dll"), "MZ");
        } else {
            EXPECT_EQ(NamesBeside(path), std::vector<std::wstring>()) << "left beside the name";
        }
        EXPECT_EQ(ReadAll(elsewhere), "keep");
    }
}

TEST(ClearNameTest, AnObjectSomeoneHoldsWithoutSharingDeleteStaysAndIsReported) {
    const std::wstring path = UpdatesRoot() + L"\\staging\\held-by-someone.exe";
    WriteBytes(path, "planted");
    const corvel::UniqueFile holder(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    const corvel::ClearedName cleared = corvel::ClearName(path, L"updater");
    EXPECT_EQ(cleared.outcome, corvel::NameClearing::Blocked);
    EXPECT_EQ(cleared.error, static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadAll(path), "planted");
    EXPECT_EQ(ErrorText([&] { ClearUpdateName(path, "staging file"); }), "unable to clear staging file");
}

TEST(StagedFileTest, HeldFileCannotBeSwappedButStillRuns) {
    const std::wstring staging = UpdatesRoot() + L"\\staging";
    const std::wstring staged = staging + L"\\held-test.exe";
    std::ifstream in(std::filesystem::path(TestPackagePath()), std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    VerifiedPackage held = StagePackage(staged, package);
    ASSERT_TRUE(held.hold);
    const std::wstring other = staging + L"\\other.exe";
    WriteBytes(other, "MZ replacement");

    EXPECT_FALSE(MoveFileExW(other.c_str(), staged.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileW(staged.c_str()));
    corvel::UniqueFile writer(CreateFileW(staged.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer) << "the staged file could be opened for writing while held";
    EXPECT_EQ(Sha256HandleHex(held.hold.get()), Sha256FileHex(TestPackagePath()));

    // The held file can still be started: the hold only stops writers.
    SetEnvironmentVariableW(L"CORVEL_TEST_PACKAGE_EXIT", L"0");
    EXPECT_EQ(RunStartedPackage(held, L"--corvel-patch", 60000), 0u);

    held.hold.reset();
    EXPECT_TRUE(MoveFileExW(other.c_str(), staged.c_str(), MOVEFILE_REPLACE_EXISTING));
}

TEST(StagedFileTest, AnEarlierStagedFileIsOverwritten) {
    const std::wstring staged = UpdatesRoot() + L"\\staging\\again.exe";
    WriteBytes(staged, std::string(4096, 'o'));
    VerifiedPackage held = StagePackage(staged, "new");
    held.hold.reset();
    EXPECT_EQ(ReadAll(staged), "new");
}

TEST(StagedFileTest, ALinkPlantedUnderTheStagedNameIsNotWrittenThrough) {
    const std::wstring victim = TempFolder() + L"\\victim.txt";
    WriteBytes(victim, "keep");
    const std::wstring staged = UpdatesRoot() + L"\\staging\\planted.exe";
    DeleteFileW(staged.c_str());
    ASSERT_TRUE(CreateHardLinkW(staged.c_str(), victim.c_str(), nullptr)) << GetLastError();
    VerifiedPackage held = StagePackage(staged, "new");
    held.hold.reset();
    std::ifstream in(std::filesystem::path(victim), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
    std::ifstream stagedIn(std::filesystem::path(staged), std::ios::binary);
    const std::string stagedContent((std::istreambuf_iterator<char>(stagedIn)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stagedContent, "new");
}

TEST(RunSignedPackageTest, ExitCodesComeBackUnsigned) {
    for (DWORD code : {0ul, 7ul, 0xC0000005ul, 0xFFFFFFFFul}) {
        SCOPED_TRACE(code);
        SetEnvironmentVariableW(L"CORVEL_TEST_PACKAGE_EXIT", std::to_wstring(code).c_str());
        EXPECT_EQ(RunStartedPackage(Held(TestPackagePath()), L"--corvel-patch", 60000), code);
    }
    SetEnvironmentVariableW(L"CORVEL_TEST_PACKAGE_EXIT", nullptr);
}

TEST(RunSignedPackageTest, TimeOutAndStartFailure) {
    SetEnvironmentVariableW(L"CORVEL_TEST_PACKAGE_SLEEP_MS", L"60000");
    EXPECT_EQ(ErrorText([] { RunStartedPackage(Held(TestPackagePath()), L"x", 200); }), "signed package timed out");
    SetEnvironmentVariableW(L"CORVEL_TEST_PACKAGE_SLEEP_MS", nullptr);
    const std::wstring notAProgram = TempFolder() + L"\\not-a-program.exe";
    WriteBytes(notAProgram, "plain text");
    EXPECT_EQ(ErrorText([&] { RunSignedPackage(Held(notAProgram), L"x", 1000); }), "unable to start signed package");
}

TEST(RunSignedPackageTest, APathThatNoLongerNamesTheHeldFileIsNotStarted) {
    const std::wstring folder = TempFolder();
    const std::wstring verified = folder + L"\\verified.exe";
    const std::wstring other = folder + L"\\other.exe";
    ASSERT_TRUE(CopyFileW(TestPackagePath().c_str(), verified.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(TestPackagePath().c_str(), other.c_str(), FALSE));
    const std::wstring record = folder + L"\\runs.txt";
    DeleteFileW(record.c_str());
    SetEnvironmentVariableW(L"CORVEL_TEST_PACKAGE_RECORD", record.c_str());

    VerifiedPackage moved = Held(verified);
    moved.path = other;
    EXPECT_EQ(ErrorText([&] { RunSignedPackage(moved, L"--corvel-patch", 60000); }),
              "staged package is not the verified file");
    VerifiedPackage gone = Held(verified);
    gone.path = folder + L"\\absent.exe";
    EXPECT_EQ(ErrorText([&] { RunSignedPackage(gone, L"--corvel-patch", 60000); }),
              "staged package is not the verified file");
    EXPECT_EQ(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES) << "a package was started";

    EXPECT_EQ(RunStartedPackage(Held(verified), L"--corvel-patch", 60000), 0u);
    SetEnvironmentVariableW(L"CORVEL_TEST_PACKAGE_RECORD", nullptr);
    EXPECT_NE(ReadAll(record).find("verified.exe"), std::string::npos);
}

TEST(MarkerTest, OnlyARegularFileWithOneLinkCountsAsDone) {
    const std::wstring folder = TempFolder();
    EXPECT_FALSE(MarkerExists(folder + L"\\none.ok"));
    EXPECT_FALSE(MarkerExists(folder + L"\\no-such-folder\\none.ok"));
    CreateDirectoryW((folder + L"\\dir.ok").c_str(), nullptr);
    EXPECT_FALSE(MarkerExists(folder + L"\\dir.ok"));
    WriteBytes(folder + L"\\file.ok", "");
    EXPECT_TRUE(MarkerExists(folder + L"\\file.ok"));
    // A second name of some file the service trusts is no marker, by either name.
    WriteBytes(folder + L"\\system-file.txt", "");
    ASSERT_TRUE(CreateHardLinkW((folder + L"\\linked.ok").c_str(), (folder + L"\\system-file.txt").c_str(), nullptr));
    EXPECT_FALSE(MarkerExists(folder + L"\\linked.ok"));
}

TEST(ConfigFileTest, ReadsTheUpdateSectionOfAUtf16File) {
    const std::wstring path = TempFolder() + L"\\agent.ini";
    const std::wstring text =
        L"\xFEFF[agent]\r\nserver_url=https://central.example\r\n[update]\r\nclient_session_token=令牌-1\r\n"
        L"check_seconds=30\r\nenabled= Yes \r\ntrusted_publisher_sha1= ab:cd \r\n";
    {
        std::ofstream out(std::filesystem::path(path), std::ios::binary);
        out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
    }
    const UpdateConfig c = LoadUpdateConfig(path);
    EXPECT_EQ(c.server_url, L"https://central.example");
    EXPECT_EQ(c.client_session_token, L"令牌-1");
    EXPECT_EQ(c.check_seconds, 60u);
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(ReadIniBool(path, L"enabled", false));
    EXPECT_FALSE(ReadIniBool(path, L"auto_apply_regular", false));
    EXPECT_TRUE(ReadIniBool(path, L"missing_key", true));
    EXPECT_EQ(c.trusted_publisher_sha1, L"AB:CD");
    EXPECT_EQ(c.config_path, path);
    EXPECT_EQ(ErrorText([&] { LoadUpdateConfig(TempFolder() + L"\\absent.ini"); }), "server_url is missing");
}

// Full-width (IME) and no-break spaces count as white space for the C
// runtime's number reading, so they may lead the number.
TEST(ConfigFileTest, CheckSecondsAfterNonAsciiWhiteSpace) {
    int n = 0;
    for (const wchar_t* value : {L"\u3000" L"120", L"\u00A0" L"120", L"\u3000 \u2003" L"120"}) {
        SCOPED_TRACE(testing::Message() << "leading U+" << std::hex << static_cast<unsigned>(value[0]));
        // One file per case: the profile reader may cache a file by name.
        const std::wstring path = TempFolder() + L"\\spaces-" + std::to_wstring(++n) + L".ini";
        const std::wstring text = L"\xFEFF[agent]\r\nserver_url=https://central.example\r\n[update]\r\ncheck_seconds=" +
                                  std::wstring(value) + L"\r\n";
        {
            std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
        }
        EXPECT_EQ(LoadUpdateConfig(path).check_seconds, 120u);
    }
}

// Last: it changes the process's role.
TEST(SelectInstanceTest, RoleWordsAndNames) {
    for (const wchar_t* bad : {L"true", L"", L"CLIENTS", L"admin"}) {
        EXPECT_EQ(ErrorText([&] { SelectInstance(bad); }), "instance must be CLIENT or SERVER");
    }
    EXPECT_EQ(Role(), L"CLIENT");
    EXPECT_EQ(ServiceName(), L"CorvelClientUpdateService");
    SelectInstance(L" server\t");
    EXPECT_EQ(Role(), L"SERVER");
    EXPECT_EQ(ServiceName(), L"CorvelServerUpdateService");
    EXPECT_EQ(DisplayName(), L"Corvel网吧服务器更新协调服务");
    EXPECT_EQ(corvel::DefaultConfigPath(), corvel::ProgramDataPath() + L"\\Corvel\\server-agent.ini");
    EXPECT_EQ(UpdatesRoot(), corvel::ProgramDataPath() + L"\\Corvel\\updates\\SERVER");
}
