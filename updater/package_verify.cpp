#include "package_verify.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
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

bool IsReparsePoint(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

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

struct CertStoreTraits {
    using pointer = HCERTSTORE;
    static pointer Invalid() noexcept { return nullptr; }
    static bool IsValid(pointer h) noexcept { return h != nullptr; }
    static void Close(pointer h) noexcept { CertCloseStore(h, 0); }
};
struct CryptMsgTraits {
    using pointer = HCRYPTMSG;
    static pointer Invalid() noexcept { return nullptr; }
    static bool IsValid(pointer h) noexcept { return h != nullptr; }
    static void Close(pointer h) noexcept { CryptMsgClose(h); }
};
struct CertContextTraits {
    using pointer = PCCERT_CONTEXT;
    static pointer Invalid() noexcept { return nullptr; }
    static bool IsValid(pointer h) noexcept { return h != nullptr; }
    static void Close(pointer h) noexcept { CertFreeCertificateContext(h); }
};

}  // namespace

namespace {

struct FolderSecurity {
    UniqueLocal descriptor;
    PSID owner = nullptr;
    PACL dacl = nullptr;
};

FolderSecurity UpdateFolderSecurity(DWORD* error) {
    FolderSecurity security;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kUpdateFolderSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        *error = GetLastError();
        return security;
    }
    security.descriptor.reset(descriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &security.owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &security.dacl, &defaulted) || !present ||
        security.owner == nullptr) {
        *error = GetLastError() != ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR);
        security.descriptor.reset();
    }
    return security;
}

// The folder itself, never what a link in its place points to; held without
// delete sharing, so that it cannot be renamed or replaced while open.
UniqueFile OpenFolderItself(const std::wstring& path, DWORD access) {
    return UniqueFile(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool IsPlainFolder(HANDLE folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

[[noreturn]] void FailSecuring(const std::wstring& path, DWORD error) {
    WriteLog(L"updater", L"unable to secure update folder " + path + L", Windows error " + std::to_wstring(error));
    Fail("unable to secure update folder");
}

// Checked before anything is created in it or changed on it, and again
// through the handle that is then held.
UniqueFile OpenCheckedFolder(const std::wstring& path, DWORD access) {
    if (IsReparsePoint(path)) Fail("update folder is a reparse point");
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        FailSecuring(path, GetLastError());
    }
    UniqueFile folder = OpenFolderItself(path, access);
    if (!folder) FailSecuring(path, GetLastError());
    if (!IsPlainFolder(folder.get()) || IsReparsePoint(path)) Fail("update folder is a reparse point");
    return folder;
}

}  // namespace

unsigned long ApplyUpdateFolderAcl(HANDLE folder) {
    DWORD error = ERROR_SUCCESS;
    const FolderSecurity security = UpdateFolderSecurity(&error);
    if (!security.descriptor) return error;
    return SetSecurityInfo(folder, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                               PROTECTED_DACL_SECURITY_INFORMATION,
                           security.owner, nullptr, security.dacl, nullptr);
}

UpdateFolders::UpdateFolders() {
    const std::wstring corvel = ProgramDataPath() + L"\\Corvel";
    // Shared with the logs: only checked and held, its ACL stays as installed.
    held_.push_back(OpenCheckedFolder(corvel, FILE_READ_ATTRIBUTES));
    const std::wstring updates = corvel + L"\\updates";
    root_ = updates + L"\\" + Role();
    // Each below the one secured before it.
    for (const std::wstring& folder : {updates, root_, Staging(), Completed()}) {
        held_.push_back(OpenCheckedFolder(folder, FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER));
        const DWORD error = ApplyUpdateFolderAcl(held_.back().get());
        if (error != ERROR_SUCCESS) FailSecuring(folder, error);
    }
}

std::wstring UpdatesRoot() { return UpdateFolders().Root(); }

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

long VerifyAuthenticode(const std::wstring& path) {
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(WINTRUST_DATA);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(nullptr, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return result;
}

std::wstring SignerThumbprint(const std::wstring& path) {
    DWORD encoding = 0;
    DWORD contentType = 0;
    DWORD formatType = 0;
    UniqueHandle<CertStoreTraits> store;
    UniqueHandle<CryptMsgTraits> message;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, store.put(),
                          message.put(), nullptr)) {
        return {};
    }
    DWORD size = 0;
    if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) return {};
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    UniqueHandle<CertContextTraits> certificate(CertFindCertificateInStore(
        store.get(), encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
    if (!certificate) return {};
    unsigned char sha1[64];
    DWORD sha1Size = sizeof(sha1);
    if (!CertGetCertificateContextProperty(certificate.get(), CERT_SHA1_HASH_PROP_ID, sha1, &sha1Size)) return {};
    return ToUpper(Utf8ToWide(HexLower(sha1, sha1Size)));
}

VerifiedPackage StagePackage(const std::wstring& stagedPath, std::string_view body) {
    {
        // A name left from an earlier attempt goes first; creating anew never
        // writes through a link someone may have planted under that name.
        DeleteFileW(stagedPath.c_str());
        UniqueFile out(CreateFileW(stagedPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
    VerifiedPackage package{stagedPath, UniqueFile(CreateFileW(stagedPath.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                               nullptr))};
    if (!package.hold) Fail("unable to open staging file");
    return package;
}

VerifiedPackage DownloadVerifiedPackage(const UpdateFolders& folders, const UpdateConfig& config,
                                        std::string_view name, std::string_view url, std::string_view sha256) {
    if (config.trusted_publisher_sha1.empty()) Fail("trusted publisher thumbprint is not configured");
    const SplitUrl split = SplitPackageUrl(url);
    HttpResponse response;
    try {
        // Refused by its declared length before reading, or as soon as more
        // than the limit has arrived: a body is never held beyond the limit.
        // 512 MiB over a slow café line takes far longer than the time-outs
        // give a reply, but no download goes on for ever.
        constexpr std::uint32_t kPackageDownloadDeadlineMs = 30 * 60 * 1000;
        HttpOptions options;
        options.deadlineMs = kPackageDownloadDeadlineMs;
        response = HttpRequest(split.baseUrl, L"GET", split.path, {}, "", Seams().maxPackageBytes, options);
    } catch (const HttpBodyTooLarge& e) {
        if (e.status() != 200) Fail("package download failed");
        Fail("package size is invalid");
    }
    if (response.status != 200) Fail("package download failed");
    if (response.body.empty()) Fail("package size is invalid");

    const std::wstring stagedPath = folders.Staging() + L"\\" + Utf8ToWide(name) + L".exe";
    VerifiedPackage package = StagePackage(stagedPath, response.body);
    if (Sha256HandleHex(package.hold.get()) != sha256) {
        DeleteStaged(package);
        Fail("package SHA-256 mismatch");
    }
    if (VerifyAuthenticode(package.path) != 0) {
        DeleteStaged(package);
        Fail("Authenticode verification failed");
    }
    const std::wstring thumbprint = SignerThumbprint(package.path);
    if (thumbprint.empty() || NormalizeThumbprint(config.trusted_publisher_sha1) != NormalizeThumbprint(thumbprint)) {
        DeleteStaged(package);
        Fail("package publisher is not trusted");
    }
    return package;
}

}  // namespace corvel::update
