// The folders the services keep under "<ProgramData>\Corvel", which only
// SYSTEM and Administrators may change, and the files the services write and
// trust in them. Whatever another local user may have placed there first is
// taken back or not trusted.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/unique_handle.h"

namespace corvel {

// Owner Administrators; protected DACL: full control for SYSTEM and
// Administrators. Users may read the files below but get no access to the
// folders themselves, so that none can hold a folder open against the
// service's holds (a hold that binds share modes can itself be refused).
inline constexpr wchar_t kProtectedFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OIIO;0x1200a9;;;BU)";
// The files the service writes there: SYSTEM and Administrators alone. A
// user who could read a staged package could hold it open and so keep every
// retry from replacing it.
inline constexpr wchar_t kProtectedFileSddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// Files that users' programs read (the tray reads the logo): the same,
// Users reading.
inline constexpr wchar_t kUserReadableFileSddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

// what() is "<noun> is a reparse point" or "unable to secure <noun>".
class FolderSecurityError : public std::runtime_error {
public:
    FolderSecurityError(const std::string& text, std::wstring path, unsigned long error)
        : std::runtime_error(text), path_(std::move(path)), error_(error) {}
    const std::wstring& path() const noexcept { return path_; }
    unsigned long error() const noexcept { return error_; }

private:
    std::wstring path_;
    unsigned long error_;
};

// A chain of folders from "<ProgramData>\Corvel" down, each made safe before
// anything is created in it; created with the protected descriptor when
// missing. Below Corvel, inside a parent already held and secured, a link or
// a file at a folder's name is removed and a folder someone else owns is
// moved aside (both logged), and the folder is made anew: what another user
// put in a folder is never adopted. Corvel itself, whose parent is not ours
// and which holds the configuration, is refused when it is a reparse point
// or no folder, and taken back when someone else owns it (logged). A folder
// of ours gets owner and DACL through its own handle unless it has them
// already. Every folder stays open, with traverse access so that the missing
// delete sharing binds, until the object goes: none can be renamed, removed
// or replaced by a link meanwhile.
class ProtectedFolders {
public:
    // noun names the folders in errors ("update folder"); the log lines go
    // under logComponent.
    ProtectedFolders(std::string noun, std::wstring logComponent);
    // Makes sure of the folder of that name inside Path() and goes into it;
    // its path.
    const std::wstring& Enter(std::wstring_view name);
    // The same without going into it.
    std::wstring Add(std::wstring_view name);
    const std::wstring& Path() const { return path_; }

private:
    [[noreturn]] void Unsecured(const std::wstring& path, unsigned long error) const;
    [[noreturn]] void LinkRefused(const std::wstring& path) const;
    void Secure(const std::wstring& path);
    // Frees the name of a folder that must not be kept, inside the held parent.
    void Clear(const std::wstring& path, const std::wstring& logLine);

    std::string noun_;
    std::wstring logComponent_;
    std::wstring path_;
    std::vector<UniqueFile> held_;
};

// Sets kProtectedFolderSddl's owner and DACL on an open folder, on it alone
// (nothing below is walked); Win32 error.
unsigned long ProtectFolder(HANDLE folder);

enum class FileTrust {
    Absent,      // nothing of that name, or its folder is missing
    Written,     // a regular file with one link that the service wrote
    Foreign,     // something else, or refusing the service: not to be trusted
    Unreadable,  // could not be looked at for another reason
};

// The owners trusted are SYSTEM, Administrators and the process's own account
// (SYSTEM for the installed services).
FileTrust TrustOfFile(const std::wstring& path, unsigned long* error = nullptr);

// True when path is a file the service wrote. Anything else of that name is
// logged under logComponent as not trusted and counts as missing; throws
// std::runtime_error("unable to check <what>") when it cannot be looked at.
bool HaveServiceFile(const std::wstring& path, const std::wstring& logComponent, const std::string& what);

enum class NameClearing {
    Free,        // nothing had the name
    Removed,     // a file or a link, removed itself (never what a link names)
    MovedAside,  // a folder, renamed beside it with what it holds
    Blocked,     // still there: error tells why
};

struct ClearedName {
    NameClearing outcome = NameClearing::Free;
    std::wstring aside;  // the folder's new name when moved aside
    unsigned long error = 0;
};

// Frees a name inside a folder the caller holds and has secured, through a
// handle of the object itself: a file (read-only too) or a link is renamed
// aside and removed, a folder renamed to "<name>.aside-<hex>" beside it.
// An object that cannot be opened as itself (a link the system would
// follow) is left alone: Blocked. A link or a read-only file removed and a
// folder moved aside are logged under logComponent.
ClearedName ClearName(const std::wstring& path, const std::wstring& logComponent);

// ClearName for a name that must be free before anything is fetched for
// it: false, with a line "unable to clear <what> <path>, Windows error <n>"
// and then `consequence`, when it stays taken.
bool FreeName(const std::wstring& path, const std::wstring& logComponent, const std::wstring& what,
              const std::wstring& consequence = {});

enum class FileReaders { ServiceOnly, Users };

// Frees the name (ClearName) and creates a new file there with
// kProtectedFileSddl, or kUserReadableFileSddl for Users; never opens
// through a link someone planted. Invalid on failure (GetLastError tells).
UniqueFile CreateFreshFile(const std::wstring& path, DWORD access, DWORD share, const std::wstring& logComponent,
                           FileReaders readers = FileReaders::ServiceOnly);

}  // namespace corvel
