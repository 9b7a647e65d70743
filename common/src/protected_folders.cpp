#include "corvel/protected_folders.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstring>
#include <utility>
#include <vector>

#include "corvel/folder_trust.h"
#include "corvel/log.h"
#include "corvel/paths.h"

namespace corvel {

namespace {

// Traverse access makes the hold subject to share modes: an open without
// read, write, execute or delete access is not, and then the missing delete
// sharing would stop no rename.
constexpr DWORD kFolderHoldAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
constexpr DWORD kFolderHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kItselfFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

class ProtectedDescriptor {
public:
    static const ProtectedDescriptor& Folder() {
        static const ProtectedDescriptor descriptor(kProtectedFolderSddl);
        return descriptor;
    }
    static const ProtectedDescriptor& File(FileReaders readers) {
        static const ProtectedDescriptor serviceOnly(kProtectedFileSddl);
        static const ProtectedDescriptor users(kUserReadableFileSddl);
        return readers == FileReaders::Users ? users : serviceOnly;
    }
    bool Valid() const { return static_cast<bool>(descriptor_) && owner_ && dacl_; }
    DWORD Error() const { return error_; }
    PSECURITY_DESCRIPTOR Descriptor() const { return descriptor_.get(); }
    PSID Owner() const { return owner_; }
    PACL Dacl() const { return dacl_; }

private:
    explicit ProtectedDescriptor(const wchar_t* sddl) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
            error_ = GetLastError();
            return;
        }
        descriptor_.reset(descriptor);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (!GetSecurityDescriptorOwner(descriptor, &owner_, &defaulted) ||
            !GetSecurityDescriptorDacl(descriptor, &present, &dacl_, &defaulted) || !present) {
            owner_ = nullptr;
            dacl_ = nullptr;
            error_ = ERROR_INVALID_SECURITY_DESCR;
        }
    }
    UniqueLocal descriptor_;
    PSID owner_ = nullptr;
    PACL dacl_ = nullptr;
    DWORD error_ = ERROR_SUCCESS;
};

// The account this process runs as, read once.
class ProcessAccount {
public:
    static const ProcessAccount& Get() {
        static const ProcessAccount account;
        return account;
    }
    bool Is(PSID sid) const { return !user_.empty() && EqualSid(sid, const_cast<BYTE*>(user_.data())); }

private:
    ProcessAccount() {
        HANDLE raw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
        UniqueToken token(raw);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        user_.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    }
    std::vector<BYTE> user_;
};

bool IsTrustedOwner(PSID owner) {
    return owner && IsValidSid(owner) &&
           (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
            ProcessAccount::Get().Is(owner));
}

std::wstring SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return L"(unknown)";
    UniqueLocal owner(text);
    return text;
}

bool SameAces(PACL a, PACL b) {
    if (!a || !b || a->AceCount != b->AceCount) return false;
    for (DWORD i = 0; i < a->AceCount; ++i) {
        void* left = nullptr;
        void* right = nullptr;
        if (!GetAce(a, i, &left) || !GetAce(b, i, &right)) return false;
        const WORD size = static_cast<ACE_HEADER*>(left)->AceSize;
        if (size != static_cast<ACE_HEADER*>(right)->AceSize || std::memcmp(left, right, size) != 0) return false;
    }
    return true;
}

struct Inspection {
    FoundObject found;
    std::wstring owner;
    DWORD error = ERROR_SUCCESS;
};

// Read through the handle: what the object is, who owns it, and whether it
// carries the protected owner and DACL already.
Inspection Inspect(HANDLE object) {
    Inspection result;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(object, &info)) {
        result.error = GetLastError();
        return result;
    }
    result.found.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.found.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    result.found.links = info.nNumberOfLinks;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    result.error = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &raw);
    if (result.error != ERROR_SUCCESS) return result;
    UniqueLocal descriptor(raw);
    result.found.ownerTrusted = IsTrustedOwner(owner);
    result.owner = SidText(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const ProtectedDescriptor& wanted = ProtectedDescriptor::Folder();
    result.found.protectedAsIntended = wanted.Valid() && GetSecurityDescriptorControl(raw, &control, &revision) &&
                                       (control & SE_DACL_PROTECTED) && owner && EqualSid(owner, wanted.Owner()) &&
                                       SameAces(dacl, wanted.Dacl());
    return result;
}

bool IsReparsePoint(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool MeansAbsent(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH ||
           error == ERROR_INVALID_NAME;
}

// Backup and restore privileges on this thread only, for the opens that the
// DACL someone else set on a folder would refuse; the privileges of other
// threads stay as they are.
class BackupPrivilegeScope {
public:
    BackupPrivilegeScope() {
        if (!ImpersonateSelf(SecurityImpersonation)) return;
        impersonating_ = true;
        HANDLE raw = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &raw)) return;
        UniqueToken token(raw);
        for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME}) {
            TOKEN_PRIVILEGES privilege{};
            privilege.PrivilegeCount = 1;
            privilege.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            if (LookupPrivilegeValueW(nullptr, name, &privilege.Privileges[0].Luid)) {
                AdjustTokenPrivileges(token.get(), FALSE, &privilege, 0, nullptr, nullptr);
            }
        }
    }
    ~BackupPrivilegeScope() {
        if (impersonating_) RevertToSelf();
    }
    BackupPrivilegeScope(const BackupPrivilegeScope&) = delete;
    BackupPrivilegeScope& operator=(const BackupPrivilegeScope&) = delete;

private:
    bool impersonating_ = false;
};

// The object itself, not what a link names; retried with backup privileges
// when a DACL someone else set refuses the open.
UniqueFile OpenItself(const std::wstring& path, DWORD access, DWORD share) {
    UniqueFile object(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, kItselfFlags, nullptr));
    if (object || GetLastError() != ERROR_ACCESS_DENIED) return object;
    const BackupPrivilegeScope privileges;
    return UniqueFile(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, kItselfFlags, nullptr));
}

UniqueFile OpenFolderHold(const std::wstring& path) { return OpenItself(path, kFolderHoldAccess, kFolderHoldShare); }

bool RenameThrough(HANDLE object, const std::wstring& target) {
    const DWORD nameBytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = nameBytes;
    std::memcpy(rename->FileName, target.data(), nameBytes);
    return SetFileInformationByHandle(object, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != 0;
}

// A new name beside path for each try, which nobody can count on taking
// first.
std::wstring AsideName(const std::wstring& path, unsigned attempt) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    unsigned long long stamp =
        ((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + attempt;
    std::wstring hex(16, L'0');
    for (int i = 15; i >= 0; --i, stamp >>= 4) hex[i] = L"0123456789abcdef"[stamp & 0xF];
    return path + L".aside-" + hex;
}

}  // namespace

unsigned long ProtectFolder(HANDLE folder) {
    const ProtectedDescriptor& descriptor = ProtectedDescriptor::Folder();
    if (!descriptor.Valid()) return descriptor.Error();
    // On this object alone: a walk through what lies below could follow
    // links someone planted there, and what is trusted below is stamped or
    // written by the service itself.
    if (!SetKernelObjectSecurity(folder, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 descriptor.Descriptor())) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

ProtectedFolders::ProtectedFolders(std::string noun, std::wstring logComponent)
    : noun_(std::move(noun)), logComponent_(std::move(logComponent)) {
    path_ = ProgramDataPath() + L"\\Corvel";
    Secure(path_);
}

const std::wstring& ProtectedFolders::Enter(std::wstring_view name) {
    path_ = Add(name);
    return path_;
}

std::wstring ProtectedFolders::Add(std::wstring_view name) {
    const std::wstring path = path_ + L"\\" + std::wstring(name);
    Secure(path);
    return path;
}

void ProtectedFolders::Unsecured(const std::wstring& path, unsigned long error) const {
    WriteLog(logComponent_, L"unable to secure " + std::wstring(noun_.begin(), noun_.end()) + L" " + path +
                                L", Windows error " + std::to_wstring(error));
    throw FolderSecurityError("unable to secure " + noun_, path, error);
}

void ProtectedFolders::LinkRefused(const std::wstring& path) const {
    throw FolderSecurityError(noun_ + " is a reparse point", path, ERROR_SUCCESS);
}

void ProtectedFolders::Clear(const std::wstring& path, const std::wstring& logLine) {
    const ClearedName cleared = ClearName(path, logComponent_);
    if (cleared.outcome != NameClearing::Blocked) {
        WriteLog(logComponent_, logLine);
        return;
    }
    // Only a link that cannot be opened as itself is left so.
    if (cleared.error == ERROR_CANT_ACCESS_FILE) LinkRefused(path);
    Unsecured(path, cleared.error);
}

void ProtectedFolders::Secure(const std::wstring& path) {
    const std::wstring noun(noun_.begin(), noun_.end());
    // Below Corvel the parent is held and secured: nobody else can put
    // anything at the name any more, so what is there can go for good.
    const bool mayClear = !held_.empty();
    // Checked before anything is created in or through it.
    if (IsReparsePoint(path)) {
        if (!mayClear) LinkRefused(path);
        Clear(path, L"removed the link at " + noun + L" " + path);
    }
    const ProtectedDescriptor& descriptor = ProtectedDescriptor::Folder();
    if (!descriptor.Valid()) Unsecured(path, descriptor.Error());
    for (bool cleared = false;; cleared = true) {
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.Descriptor(), FALSE};
        if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
            Unsecured(path, GetLastError());
        }
        UniqueFile folder = OpenFolderHold(path);
        if (!folder) Unsecured(path, GetLastError());
        Inspection inspection = Inspect(folder.get());
        if (inspection.error != ERROR_SUCCESS) Unsecured(path, inspection.error);
        // The name again: the handle may be of what a swapped-in link named.
        if (IsReparsePoint(path)) inspection.found.reparsePoint = true;
        const FolderStep step = StepForFolder(inspection.found);
        if (step == FolderStep::Refuse || (step == FolderStep::TakeBack && mayClear)) {
            if (!mayClear || cleared) {
                if (inspection.found.reparsePoint) LinkRefused(path);
                Unsecured(path, step == FolderStep::Refuse ? ERROR_DIRECTORY : ERROR_INVALID_OWNER);
            }
            // Nothing another user put in a folder is kept: the loader looks
            // in a program's own folder first.
            folder.reset();
            Clear(path, inspection.found.reparsePoint ? L"removed the link at " + noun + L" " + path
                        : !inspection.found.directory
                            ? L"removed the file at " + noun + L" " + path
                            : L"moved aside " + noun + L" " + path + L" from owner " + inspection.owner);
            continue;
        }
        if (step == FolderStep::TakeBack) {
            WriteLog(logComponent_, L"taking back " + noun + L" " + path + L" from owner " + inspection.owner);
        }
        if (step != FolderStep::Keep) {
            if (const DWORD error = ProtectFolder(folder.get()); error != ERROR_SUCCESS) Unsecured(path, error);
        }
        held_.push_back(std::move(folder));
        return;
    }
}

FileTrust TrustOfFile(const std::wstring& path, unsigned long* error) {
    unsigned long ignored = 0;
    unsigned long& code = error ? *error : ignored;
    code = ERROR_SUCCESS;
    UniqueFile object(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  kItselfFlags, nullptr));
    if (!object) {
        code = GetLastError();
        if (MeansAbsent(code)) return FileTrust::Absent;
        // What the service wrote lets SYSTEM and Administrators in; a DACL
        // that refuses them was set by someone else.
        return code == ERROR_ACCESS_DENIED ? FileTrust::Foreign : FileTrust::Unreadable;
    }
    const Inspection inspection = Inspect(object.get());
    if (inspection.error != ERROR_SUCCESS) {
        code = inspection.error;
        return FileTrust::Unreadable;
    }
    return IsServiceWrittenFile(inspection.found) ? FileTrust::Written : FileTrust::Foreign;
}

bool HaveServiceFile(const std::wstring& path, const std::wstring& logComponent, const std::string& what) {
    switch (TrustOfFile(path)) {
        case FileTrust::Written:
            return true;
        case FileTrust::Absent:
            return false;
        case FileTrust::Foreign:
            WriteLog(logComponent,
                     std::wstring(what.begin(), what.end()) + L" not written by the service is not trusted: " + path);
            return false;
        case FileTrust::Unreadable:
            break;
    }
    throw std::runtime_error("unable to check " + what);
}

ClearedName ClearName(const std::wstring& path, const std::wstring& logComponent) {
    ClearedName result;
    auto blocked = [&result](DWORD error) {
        result.outcome = NameClearing::Blocked;
        result.error = error;
        return result;
    };
    UniqueFile object = OpenItself(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!object) {
        const DWORD error = GetLastError();
        return MeansAbsent(error) ? result : blocked(error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(object.get(), &info)) return blocked(GetLastError());
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // The name is a link but the handle is not: the open went through it, and
    // whatever is done now would be done to what the link names.
    if (!link && IsReparsePoint(path)) return blocked(ERROR_CANT_ACCESS_FILE);
    // Renamed first: the name is free at once, also while someone still has
    // the object open (a removal alone keeps the name until the last close).
    DWORD error = ERROR_ALREADY_EXISTS;
    for (unsigned attempt = 0; attempt < 8 && error == ERROR_ALREADY_EXISTS; ++attempt) {
        result.aside = AsideName(path, attempt);
        error = RenameThrough(object.get(), result.aside) ? ERROR_SUCCESS : GetLastError();
    }
    if (error != ERROR_SUCCESS) return blocked(error);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
        WriteLog(logComponent, L"moved " + path + L" aside to " + result.aside);
        result.outcome = NameClearing::MovedAside;
        return result;
    }
    const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly) {
        const DWORD kept = info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
        FILE_BASIC_INFO basic{};  // times left 0: unchanged
        basic.FileAttributes = kept ? kept : FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(object.get(), FileBasicInfo, &basic, sizeof(basic));
    }
    // Should the removal fail, the object stays out of the way under its
    // aside name.
    FILE_DISPOSITION_INFO dispose{TRUE};
    SetFileInformationByHandle(object.get(), FileDispositionInfo, &dispose, sizeof(dispose));
    if (link || readOnly) {
        WriteLog(logComponent, (link ? L"removed the link " : L"removed the read-only file ") + path);
    }
    result.aside.clear();
    result.outcome = NameClearing::Removed;
    return result;
}

bool FreeName(const std::wstring& path, const std::wstring& logComponent, const std::wstring& what,
              const std::wstring& consequence) {
    const ClearedName cleared = ClearName(path, logComponent);
    if (cleared.outcome != NameClearing::Blocked) return true;
    WriteLog(logComponent, L"unable to clear " + what + L" " + path + L", Windows error " +
                               std::to_wstring(cleared.error) + consequence);
    return false;
}

UniqueFile CreateFreshFile(const std::wstring& path, DWORD access, DWORD share, const std::wstring& logComponent,
                           FileReaders readers) {
    const ClearedName cleared = ClearName(path, logComponent);
    if (cleared.outcome == NameClearing::Blocked) {
        SetLastError(cleared.error);
        return UniqueFile();
    }
    const ProtectedDescriptor& descriptor = ProtectedDescriptor::File(readers);
    if (!descriptor.Valid()) {
        SetLastError(descriptor.Error());
        return UniqueFile();
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.Descriptor(), FALSE};
    return UniqueFile(CreateFileW(path.c_str(), access, share, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace corvel
