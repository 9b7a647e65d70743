// Package download into the staging folder and its verification. The
// verified file stays open without write or delete sharing, so what runs is
// what was verified.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/update_rules.h"
#include "corvel/unique_handle.h"

namespace corvel::update {

struct VerifiedPackage {
    std::wstring path;
    UniqueFile hold;  // read-only, shares reading only
};

struct SplitUrl {
    std::wstring baseUrl;
    std::wstring path;
};

// The role's update folders (updates, the role's root, staging, completed),
// each made sure of from Corvel down: refused when it is a reparse point
// ("update folder is a reparse point"), created when missing, then given
// Administrators as owner and the protected DACL through a handle of the
// folder itself ("unable to secure update folder", logged with the folder and
// the error). All stay open without delete sharing while the object lives,
// so none can be renamed or swapped for a link meanwhile.
class UpdateFolders {
public:
    UpdateFolders();
    const std::wstring& Root() const { return root_; }
    std::wstring Staging() const { return root_ + L"\\staging"; }
    std::wstring Completed() const { return root_ + L"\\completed"; }

private:
    std::wstring root_;
    std::vector<UniqueFile> held_;
};

// The root of a freshly secured UpdateFolders, released again.
std::wstring UpdatesRoot();

// Owner Administrators; protected DACL: full control for SYSTEM and
// Administrators, read and execute for Users.
inline constexpr wchar_t kUpdateFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Sets kUpdateFolderSddl's owner and DACL on an open folder; Win32 error.
unsigned long ApplyUpdateFolderAcl(HANDLE folder);

// Stages into folders' staging folder, which the caller holds until the
// package has ended.
VerifiedPackage DownloadVerifiedPackage(const UpdateFolders& folders, const UpdateConfig& config,
                                        std::string_view name, std::string_view url, std::string_view sha256);

// Writes the body to the staged path and reopens it read-only, held.
VerifiedPackage StagePackage(const std::wstring& stagedPath, std::string_view body);

SplitUrl SplitPackageUrl(std::string_view url);
std::string Sha256FileHex(const std::wstring& path);
std::string Sha256HandleHex(HANDLE file);
// Upper-case hex of the first signer's certificate; empty when none.
std::wstring SignerThumbprint(const std::wstring& path);
// Result of the trust provider (0 when the signature holds).
long VerifyAuthenticode(const std::wstring& path);

}  // namespace corvel::update
