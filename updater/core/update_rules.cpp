#include "core/update_rules.h"

#include <cwctype>
#include <stdexcept>

#include "corvel/json.h"
#include "corvel/numbers.h"

namespace corvel::update {

std::wstring ToUpper(std::wstring text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::iswspace(static_cast<std::wint_t>(text[begin]))) ++begin;
    while (end > begin && std::iswspace(static_cast<std::wint_t>(text[end - 1]))) --end;
    text = text.substr(begin, end - begin);
    for (auto& ch : text) ch = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(ch)));
    return text;
}

bool IsTrueWord(std::wstring text) {
    const std::wstring word = ToUpper(std::move(text));
    return word == L"TRUE" || word == L"1" || word == L"YES";
}

std::uint32_t ParseCheckSeconds(std::wstring_view text) {
    const std::optional<std::uint32_t> seconds = ParseUnsigned32(text);
    if (!seconds) return 900;
    if (*seconds < 60) return 60;
    if (*seconds > 86400) return 86400;
    return *seconds;
}

UpdateConfig ReadUpdateConfig(const IniReader& read, std::wstring configPath, std::wstring_view role) {
    UpdateConfig config;
    config.config_path = std::move(configPath);
    const std::wstring_view platformDefault = role == L"SERVER" ? L"WINDOWS_SERVER" : L"WINDOWS_CLIENT";
    auto readBool = [&](std::wstring_view key, bool defaultValue) {
        return IsTrueWord(read(L"update", key, defaultValue ? L"true" : L"false"));
    };
    config.server_url = read(L"agent", L"server_url", L"");
    config.device_credential = read(L"update", L"device_credential", L"");
    config.client_session_token = read(L"update", L"client_session_token", L"");
    config.platform = read(L"update", L"platform", platformDefault);
    config.current_version = read(L"update", L"current_version", L"0.12.4");
    config.trusted_publisher_sha1 = ToUpper(read(L"update", L"trusted_publisher_sha1", L""));
    config.enabled = readBool(L"enabled", true);
    config.auto_apply_regular = readBool(L"auto_apply_regular", false);
    config.auto_apply_patches = readBool(L"auto_apply_patches", true);
    try {
        config.check_seconds = ParseCheckSeconds(read(L"update", L"check_seconds", L"900"));
    } catch (...) {
        config.check_seconds = 900;
    }
    if (config.server_url.empty()) throw std::runtime_error("server_url is missing");
    return config;
}

std::wstring NormalizeThumbprint(std::wstring text) {
    std::wstring kept;
    kept.reserve(text.size());
    for (wchar_t ch : text) {
        if (ch != L' ' && ch != L'-' && ch != L':') kept.push_back(ch);
    }
    return ToUpper(std::move(kept));
}

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// CON, PRN, AUX, NUL, COM0-COM9 and LPT0-LPT9 name devices in every folder,
// whatever extension follows: "staging\NUL.exe" is no file.
bool IsDeviceName(std::string_view token) {
    const std::string_view base = token.substr(0, token.find('.'));
    std::string upper;
    for (char c : base) upper.push_back(AsciiUpper(c));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '0' && upper[3] <= '9';
}

}  // namespace

bool IsPlanToken(std::string_view token) {
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (token.empty() || token.size() > kMaxPlanTokenLength || !alnum(token.front())) return false;
    for (char c : token) {
        if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return !IsDeviceName(token);
}

namespace {

std::string FindStringOrEmpty(std::string_view text, std::string_view key, std::size_t start) {
    return JsonFindString(text, key, start).value_or(std::string());
}

}  // namespace

std::vector<PatchAssignment> ParsePatchAssignments(std::string_view planText) {
    constexpr std::string_view kAssignment = "\"assignment\"";
    constexpr std::string_view kPackage = "\"package\"";
    std::vector<PatchAssignment> entries;
    // The starts only grow, so each key's search resumes where it stopped.
    JsonStringScanner ids(planText, "id");
    JsonStringScanner urls(planText, "packageUrl");
    JsonStringScanner digests(planText, "sha256");
    std::size_t position = 0;
    for (;;) {
        const std::size_t assignment = planText.find(kAssignment, position);
        if (assignment == std::string_view::npos) break;
        const std::size_t package = planText.find(kPackage, assignment);
        if (package == std::string_view::npos) break;
        PatchAssignment entry;
        entry.id = ids.Find(assignment).value_or(std::string());
        entry.packageUrl = urls.Find(package).value_or(std::string());
        entry.sha256 = digests.Find(package).value_or(std::string());
        if (IsPlanToken(entry.id) && !entry.packageUrl.empty() && entry.sha256.size() == 64) {
            entries.push_back(std::move(entry));
        }
        position = package + kPackage.size();
    }
    return entries;
}

std::optional<ReleaseInfo> ParseRelease(std::string_view planText) {
    const std::size_t release = planText.find("\"release\":{");
    if (release == std::string_view::npos) return std::nullopt;
    ReleaseInfo info;
    info.version = FindStringOrEmpty(planText, "version", release);
    info.downloadUrl = FindStringOrEmpty(planText, "downloadUrl", release);
    info.sha256 = FindStringOrEmpty(planText, "sha256", release);
    if (!IsPlanToken(info.version) || info.downloadUrl.empty() || info.sha256.size() != 64) return std::nullopt;
    return info;
}

std::wstring UpdatePlanPath(const UpdateConfig& config) {
    return L"/api/device/update-plan?platform=" + config.platform + L"&currentVersion=" + config.current_version;
}

HttpHeaderList BuildAuthHeaders(const UpdateConfig& config) {
    if (!config.device_credential.empty()) return {{L"Authorization", L"Device " + config.device_credential}};
    return {{L"Authorization", L"Client " + config.client_session_token}};
}

std::wstring WidenToken(std::string_view token) {
    std::wstring wide;
    wide.reserve(token.size());
    for (char c : token) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

namespace {

std::wstring CaseKeepingStem(std::string_view token) {
    std::wstring stem = WidenToken(token);
    std::wstring marks;
    bool upper = false;
    for (std::size_t group = 0; group < token.size(); group += 4) {
        unsigned digit = 0;
        for (std::size_t i = group; i < token.size() && i < group + 4; ++i) {
            if (token[i] >= 'A' && token[i] <= 'Z') digit |= 1u << (i - group);
        }
        upper = upper || digit != 0;
        marks.push_back(L"0123456789abcdef"[digit]);
    }
    return upper ? stem + L"+" + marks : stem;
}

constexpr std::string_view kReleasePrefix = "release-";

bool StartsLikeARelease(std::string_view token) {
    bool releaseLike = token.size() >= kReleasePrefix.size();
    for (std::size_t i = 0; releaseLike && i < kReleasePrefix.size(); ++i) {
        releaseLike = AsciiUpper(token[i]) == AsciiUpper(kReleasePrefix[i]);
    }
    return releaseLike;
}

}  // namespace

std::wstring PatchFileStem(std::string_view assignmentId) {
    return (StartsLikeARelease(assignmentId) ? L"_" : L"") + CaseKeepingStem(assignmentId);
}

std::optional<std::wstring> EarlierPatchFileStem(std::string_view assignmentId) {
    const std::wstring bare = WidenToken(assignmentId);
    if (StartsLikeARelease(assignmentId) || PatchFileStem(assignmentId) == bare) return std::nullopt;
    return bare;
}

std::wstring ReleaseFileStem(std::string_view version) { return WidenToken(kReleasePrefix) + CaseKeepingStem(version); }

std::wstring PatchStatePath(std::string_view assignmentId) {
    return L"/api/device/patch-assignments/" + WidenToken(assignmentId) + L"/state";
}

std::string PatchStateBody(std::string_view status, std::string_view resultCode, std::string_view resultMessage) {
    return "{\"status\":\"" + JsonEscape(status) + "\",\"resultCode\":\"" + JsonEscape(resultCode) +
           "\",\"resultMessage\":\"" + JsonEscape(resultMessage) + "\"}";
}

std::wstring PatchArguments(std::string_view assignmentId, std::wstring_view role) {
    return L"--corvel-patch --assignment \"" + WidenToken(assignmentId) + L"\" --instance " + std::wstring(role);
}

std::wstring ReleaseArguments(std::wstring_view role, std::wstring_view currentVersion, std::string_view version) {
    return L"--corvel-update --instance " + std::wstring(role) + L" --from-version \"" +
           std::wstring(currentVersion) + L"\" --to-version \"" + WidenToken(version) + L"\"";
}

std::wstring PackageCommandLine(std::wstring_view exePath, std::wstring_view arguments) {
    return L"\"" + std::wstring(exePath) + L"\" " + std::wstring(arguments);
}

std::uint32_t JitteredWaitMs(std::uint32_t checkSeconds, std::uint32_t tick) {
    std::uint32_t l = checkSeconds / 5;
    if (l == 0) l = 1;
    const std::uint32_t seconds = checkSeconds - l / 2 + tick % l;
    return seconds * 1000u;
}

std::string HexLower(const unsigned char* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return hex;
}

}  // namespace corvel::update
