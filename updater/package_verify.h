// Package download into the staging folder and its verification. The
// verified file stays open without write or delete sharing, so what runs is
// what was verified.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

// Root of the role's update folders, after making sure the root, staging and
// completed exist with the update-folder ACL; throws when one of them is a
// reparse point.
std::wstring UpdatesRoot();

// Protected DACL: full control for SYSTEM and Administrators, read and
// execute for Users.
inline constexpr wchar_t kUpdateFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Sets kUpdateFolderSddl's DACL, protected from inheritance; Win32 error.
unsigned long ApplyUpdateFolderAcl(const std::wstring& path);

VerifiedPackage DownloadVerifiedPackage(const UpdateConfig& config, std::string_view name, std::string_view url,
                                        std::string_view sha256);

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
