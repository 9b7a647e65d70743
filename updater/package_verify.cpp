#include "package_verify.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>
// clang-format on

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "corvel/http.h"
#include "corvel/log.h"
#include "corvel/paths.h"
#include "corvel/text.h"
#include "test_seams.h"
#include "update_host.h"

namespace corvel::update {

namespace {

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

class Sha256 {
public:
    Sha256() {
        if (BCryptOpenAlgorithmProvider(&provider_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
            provider_ = nullptr;
            Fail("unable to initialize SHA-256");
        }
        DWORD objectLength = 0;
        DWORD digestLength = 0;
        ULONG got = 0;
        if (BCryptGetProperty(provider_, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                              sizeof(objectLength), &got, 0) != 0 ||
            BCryptGetProperty(provider_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLength),
                              sizeof(digestLength), &got, 0) != 0) {
            Close();
            Fail("unable to initialize SHA-256");
        }
        object_.resize(objectLength);
        digest_.resize(digestLength);
        if (BCryptCreateHash(provider_, &hash_, object_.data(), objectLength, nullptr, 0, 0) != 0) {
            hash_ = nullptr;
            Close();
            Fail("unable to create SHA-256 hash");
        }
    }
    ~Sha256() { Close(); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool Update(const unsigned char* data, DWORD size) {
        return BCryptHashData(hash_, const_cast<PUCHAR>(data), size, 0) == 0;
    }
    bool Finish() { return BCryptFinishHash(hash_, digest_.data(), static_cast<ULONG>(digest_.size()), 0) == 0; }
    std::string Hex() const { return HexLower(digest_.data(), digest_.size()); }

private:
    void Close() {
        if (hash_) BCryptDestroyHash(std::exchange(hash_, nullptr));
        if (provider_) BCryptCloseAlgorithmProvider(std::exchange(provider_, nullptr), 0);
    }
    BCRYPT_ALG_HANDLE provider_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    std::vector<unsigned char> object_;
    std::vector<unsigned char> digest_;
};

void DeleteStaged(VerifiedPackage& package) {
    package.hold.reset();
    DeleteFileW(package.path.c_str());
}

// The trust provider's state of one verification, closed with it.
class TrustVerification {
public:
    TrustVerification(const std::wstring& path, HANDLE file) {
        fileInfo_.cbStruct = sizeof(fileInfo_);
        fileInfo_.pcwszFilePath = path.c_str();
        fileInfo_.hFile = file;
        data_.cbStruct = sizeof(WINTRUST_DATA);
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &fileInfo_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        data_.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_CACHE_ONLY_URL_RETRIEVAL;
        status_ = WinVerifyTrust(nullptr, &action_, &data_);
    }
    ~TrustVerification() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(nullptr, &action_, &data_);
    }
    TrustVerification(const TrustVerification&) = delete;
    TrustVerification& operator=(const TrustVerification&) = delete;

    LONG Status() const { return status_; }
    // The first signer's certificate as this verification found it.
    PCCERT_CONTEXT Signer() const {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        return signer && signer->csCertChain > 0 && signer->pasCertChain ? signer->pasCertChain[0].pCert : nullptr;
    }

private:
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO fileInfo_{};
    WINTRUST_DATA data_{};
    LONG status_ = 0;
};

}  // namespace

UpdateFolders::UpdateFolders() : folders_("update folder", L"updater") {
    folders_.Enter(L"updates");
    root_ = folders_.Enter(Role());
    folders_.Add(L"staging");
    folders_.Add(L"completed");
}

std::wstring UpdatesRoot() { return UpdateFolders().Root(); }

void ClearUpdateName(const std::wstring& path, const char* what) {
    if (!FreeName(path, L"updater", Utf8ToWide(what))) throw std::runtime_error(std::string("unable to clear ") + what);
}

SplitUrl SplitPackageUrl(std::string_view url) {
    const std::wstring wide = Utf8ToWide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
        Fail("package URL must use HTTPS");
    }
    SplitUrl split;
    split.baseUrl.assign(parts.lpszScheme, parts.dwSchemeLength);
    split.baseUrl += L"://";
    split.baseUrl.append(parts.lpszHostName, parts.dwHostNameLength);
    if (parts.nPort != 443) split.baseUrl += L":" + std::to_wstring(parts.nPort);
    if (parts.lpszUrlPath) split.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) split.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    return split;
}

std::string Sha256HandleHex(HANDLE file) {
    Sha256 hash;
    LARGE_INTEGER zero{};
    bool readToEnd = SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) != 0;
    std::vector<unsigned char> block(1048576);
    while (readToEnd) {
        DWORD got = 0;
        if (!ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
            readToEnd = false;
        } else if (got == 0) {
            break;
        } else if (!hash.Update(block.data(), got)) {
            Fail("unable to hash update package");
        }
    }
    if (!readToEnd || !hash.Finish()) Fail("unable to finish package hash");
    return hash.Hex();
}

std::string Sha256FileHex(const std::wstring& path) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) Fail("unable to finish package hash");
    return Sha256HandleHex(file.get());
}

SignatureCheck VerifyAuthenticode(const VerifiedPackage& package) {
    const TrustVerification verification(package.path, package.hold.get());
    SignatureCheck check;
    check.status = verification.Status();
    if (check.status != 0) return check;
    const PCCERT_CONTEXT signer = verification.Signer();
    unsigned char sha1[64];
    DWORD sha1Size = sizeof(sha1);
    if (signer && CertGetCertificateContextProperty(signer, CERT_SHA1_HASH_PROP_ID, sha1, &sha1Size)) {
        check.signerThumbprint = ToUpper(Utf8ToWide(HexLower(sha1, sha1Size)));
    }
    return check;
}

VerifiedPackage StagePackage(const std::wstring& stagedPath, std::string_view body) {
    {
        // A name left from an earlier attempt goes first; creating anew never
        // writes through a link someone may have planted under that name.
        UniqueFile out = CreateFreshFile(stagedPath, GENERIC_WRITE, 0, L"updater");
        if (!out) Fail("unable to open staging file");
        std::size_t done = 0;
        while (done < body.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(body.size() - done, 1u << 24));
            DWORD written = 0;
            if (!WriteFile(out.get(), body.data() + done, chunk, &written, nullptr) || written == 0) {
                Fail("unable to write staging file");
            }
            done += written;
        }
    }
    // From here on nobody may write, rename or delete the file until it ran.
    VerifiedPackage package{stagedPath,
                            UniqueFile(CreateFileW(stagedPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                                   nullptr))};
    if (!package.hold) Fail("unable to open staging file");
    return package;
}

VerifiedPackage DownloadVerifiedPackage(const UpdateFolders& folders, const UpdateConfig& config,
                                        const std::wstring& stem, std::string_view url, std::string_view sha256) {
    if (config.trusted_publisher_sha1.empty()) Fail("trusted publisher thumbprint is not configured");
    const SplitUrl split = SplitPackageUrl(url);
    HttpResponse response;
    try {
        // Refused by its declared length before reading, or as soon as more
        // than the limit has arrived: a body is never held beyond the limit.
        // A slow café line may take hours for 512 MiB; only a body that
        // stops coming is given up.
        HttpOptions options;
        options.pace = kHttpDownloadPace;
        // A service stop ends the download at once instead of after it.
        options.cancelEvent = StopEvent();
        response = HttpRequest(split.baseUrl, L"GET", split.path, {}, "", Seams().maxPackageBytes, options);
    } catch (const HttpBodyTooLarge& e) {
        if (e.status() != 200) Fail("package download failed");
        Fail("package size is invalid");
    }
    if (response.status != 200) Fail("package download failed");
    if (response.body.empty()) Fail("package size is invalid");

    VerifiedPackage package = StagePackage(folders.StagedPath(stem), response.body);
    if (Sha256HandleHex(package.hold.get()) != sha256) {
        DeleteStaged(package);
        Fail("package SHA-256 mismatch");
    }
    const SignatureCheck signature = VerifyAuthenticode(package);
    if (signature.status != 0) {
        DeleteStaged(package);
        Fail("Authenticode verification failed");
    }
    const std::wstring& thumbprint = signature.signerThumbprint;
    if (thumbprint.empty() || NormalizeThumbprint(config.trusted_publisher_sha1) != NormalizeThumbprint(thumbprint)) {
        DeleteStaged(package);
        Fail("package publisher is not trusted");
    }
    return package;
}

}  // namespace corvel::update
