// Windows-free rules of the update coordinator: the configuration record and
// its parse rules, the update-plan reader, request texts and package command
// lines. Builds natively as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/http.h"

namespace corvel::update {

struct UpdateConfig {
    std::wstring server_url;
    std::wstring device_credential;
    std::wstring client_session_token;
    std::wstring platform = L"WINDOWS_CLIENT";
    std::wstring current_version = L"0.12.4";
    std::wstring trusted_publisher_sha1;
    std::wstring config_path;
    std::uint32_t check_seconds = 900;
    bool enabled = true;
    bool auto_apply_regular = false;
    bool auto_apply_patches = true;
};

// White space trimmed at both ends, letters upper-cased.
std::wstring ToUpper(std::wstring text);

// "TRUE", "1" or "YES" after ToUpper; everything else is false.
bool IsTrueWord(std::wstring text);

// The check_seconds rule: unsigned decimal as the C runtime reads it (one
// sign, wrap-around for a minus), clamped to 60..86400; 900 on any error.
std::uint32_t ParseCheckSeconds(std::wstring_view text);

// (section, key, default) -> value; the configuration file behind a seam.
using IniReader = std::function<std::wstring(std::wstring_view, std::wstring_view, std::wstring_view)>;

// Reads every key in order; throws "server_url is missing".
UpdateConfig ReadUpdateConfig(const IniReader& read, std::wstring configPath, std::wstring_view role);

// Spaces, '-' and ':' removed, then ToUpper.
std::wstring NormalizeThumbprint(std::wstring text);

struct PatchAssignment {
    std::string id;
    std::string packageUrl;
    std::string sha256;
};

struct ReleaseInfo {
    std::string version;
    std::string downloadUrl;
    std::string sha256;
};

// Starts with an ASCII letter or digit; only letters, digits, '.', '-', '_';
// at most kMaxPlanTokenLength characters; no device name. Such a token is
// safe as a file name, a URL path segment and an argument.
bool IsPlanToken(std::string_view token);

// Keeps "<ProgramData>\Corvel\updates\<ROLE>\completed\release-<token>.ok"
// within MAX_PATH (about 60 characters besides the token on a standard
// ProgramData, up to 33 more for the case marks of PatchFileStem and 23 for
// a name moved aside), for systems without long paths.
inline constexpr std::size_t kMaxPlanTokenLength = 128;

std::vector<PatchAssignment> ParsePatchAssignments(std::string_view planText);
std::optional<ReleaseInfo> ParseRelease(std::string_view planText);

std::wstring UpdatePlanPath(const UpdateConfig& config);
HttpHeaderList BuildAuthHeaders(const UpdateConfig& config);

// Plan tokens are ASCII, so widening byte by byte is exact.
std::wstring WidenToken(std::string_view token);

// The names under staging and completed ("<stem>.exe", "<stem>.ok"). The
// file system compares names without case, so a token with upper-case
// letters gets '+' and one hex digit per four characters marking them
// ("A1" is "A1+1", "a1" stays "a1"). A release is "release-<version>"; a
// patch id that starts so, in any case, is written with a leading '_',
// which no plan token has.
std::wstring PatchFileStem(std::string_view assignmentId);
std::wstring ReleaseFileStem(std::string_view version);

// The stem earlier builds gave a patch whose stem is now another: the bare
// id. Given only for an id with upper-case letters that does not start like
// a release, whose files, spelt exactly so, no other id could have made.
std::optional<std::wstring> EarlierPatchFileStem(std::string_view assignmentId);

std::wstring PatchStatePath(std::string_view assignmentId);
std::string PatchStateBody(std::string_view status, std::string_view resultCode, std::string_view resultMessage);

std::wstring PatchArguments(std::string_view assignmentId, std::wstring_view role);
std::wstring ReleaseArguments(std::wstring_view role, std::wstring_view currentVersion, std::string_view version);
std::wstring PackageCommandLine(std::wstring_view exePath, std::wstring_view arguments);

// Pause before the next check, in milliseconds, jittered by the tick count.
std::uint32_t JitteredWaitMs(std::uint32_t checkSeconds, std::uint32_t tick);

std::string HexLower(const unsigned char* bytes, std::size_t count);

inline constexpr std::uint32_t kPatchTimeoutMs = 900000;
inline constexpr std::uint32_t kReleaseTimeoutMs = 1800000;
inline constexpr std::uint64_t kMaxPackageBytes = 536870912;

}  // namespace corvel::update
