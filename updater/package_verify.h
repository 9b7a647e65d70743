// Package download into the staging folder and its verification. The
// verified file stays open without write or delete sharing, and every check
// reads it through that handle, so what runs is what was verified.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/update_rules.h"
#include "corvel/protected_folders.h"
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

// The role's update folders (updates, the role's root, staging, completed)
// below Corvel, each made safe and held while the object lives (see
// ProtectedFolders): "update folder is a reparse point" or "unable to secure
// update folder".
class UpdateFolders {
public:
    UpdateFolders();
    const std::wstring& Root() const { return root_; }
    std::wstring Staging() const { return root_ + L"\\staging"; }
    std::wstring Completed() const { return root_ + L"\\completed"; }
    // stem: PatchFileStem or ReleaseFileStem.
    std::wstring StagedPath(const std::wstring& stem) const { return Staging() + L"\\" + stem + L".exe"; }
    std::wstring MarkerPath(const std::wstring& stem) const { return Completed() + L"\\" + stem + L".ok"; }

private:
    ProtectedFolders folders_;
    std::wstring root_;
};

// The root of a freshly secured UpdateFolders, released again.
std::wstring UpdatesRoot();

// Frees the name in a held update folder before anything is downloaded or
// run for it (see ClearName); throws "unable to clear <what>" when it stays
// taken.
void ClearUpdateName(const std::wstring& path, const char* what);

// Stages into folders' StagedPath(stem), which the caller holds until the
// package has ended.
VerifiedPackage DownloadVerifiedPackage(const UpdateFolders& folders, const UpdateConfig& config,
                                        const std::wstring& stem, std::string_view url, std::string_view sha256);

// Writes the body to the staged path and reopens it read-only, held.
VerifiedPackage StagePackage(const std::wstring& stagedPath, std::string_view body);

SplitUrl SplitPackageUrl(std::string_view url);
std::string Sha256FileHex(const std::wstring& path);
std::string Sha256HandleHex(HANDLE file);

struct SignatureCheck {
    long status = 0;               // the trust provider's result; 0 when the signature holds
    std::wstring signerThumbprint;  // upper-case hex; empty when no signer was found
};

// Verifies the signature of the held file (the path only names it) and takes
// the signer's certificate from that same verification, so both speak of
// the content that was hashed.
SignatureCheck VerifyAuthenticode(const VerifiedPackage& package);

}  // namespace corvel::update
