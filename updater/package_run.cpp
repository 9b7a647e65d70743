#include "package_run.h"

#include <windows.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "corvel/http.h"
#include "corvel/log.h"
#include "corvel/protected_folders.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"
#include "package_verify.h"
#include "test_seams.h"
#include "update_host.h"

namespace corvel::update {

namespace {

// The reply to a patch state report is read for its status only.
constexpr std::uint64_t kMaxPatchStateReplyBytes = 64 * 1024;

std::uint32_t TimeoutFor(std::uint32_t packageTimeoutMs) {
    return Seams().packageTimeoutMs ? Seams().packageTimeoutMs : packageTimeoutMs;
}

// Made anew: an object someone else left under the name keeps its owner
// when merely truncated, and would never count.
void WriteMarker(const std::wstring& markerPath) {
    UniqueFile file = CreateFreshFile(markerPath, GENERIC_WRITE, 0, L"updater");
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), "ok", 2, &written, nullptr) || written != 2) {
        WriteLog(L"updater", L"unable to write completion marker " + markerPath + L", Windows error " +
                                 std::to_wstring(GetLastError()));
    }
}

// A name keeps the case it was made with, while the file system finds it in
// any: "a1.ok" opens the "A1.ok" that another id wrote.
bool StoredExactlyAs(const std::wstring& path) {
    WIN32_FIND_DATAW found{};
    const UniqueFind search(FindFirstFileW(path.c_str(), &found));
    return search && path.compare(path.find_last_of(L'\\') + 1, std::wstring::npos, found.cFileName) == 0;
}

}  // namespace

bool MarkerExists(const std::wstring& markerPath) {
    return HaveServiceFile(markerPath, L"updater", "completion marker") && StoredExactlyAs(markerPath);
}

namespace {

// The file at path, not following a link, is the one held open.
bool NamesHeldFile(const std::wstring& path, HANDLE hold) {
    UniqueFile named(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    return named && GetFileInformationByHandle(named.get(), &a) && GetFileInformationByHandle(hold, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

void ReportPatchState(const UpdateConfig& config, const PatchAssignment& assignment, std::string_view status,
                      std::string_view resultCode, std::string_view resultMessage) {
    // A stop does not wait for a report: what was not reported is reported
    // again by a later check (the marker's SUCCEEDED, or the next attempt).
    HttpOptions options;
    options.cancelEvent = StopEvent();
    const HttpResponse response = HttpRequest(config.server_url, L"POST", PatchStatePath(assignment.id),
                                              BuildAuthHeaders(config),
                                              PatchStateBody(status, resultCode, resultMessage),
                                              kMaxPatchStateReplyBytes, options);
    if (response.status < 200 || response.status > 299) throw std::runtime_error("unable to report patch state");
}

std::uint32_t RunSignedPackage(const VerifiedPackage& package, const std::wstring& arguments,
                               std::uint32_t timeoutMs) {
    const std::wstring& exePath = package.path;
    // The process is started by name: that name must still be the file held
    // since it was verified.
    if (!NamesHeldFile(exePath, package.hold.get())) {
        throw std::runtime_error("staged package is not the verified file");
    }
    const std::wstring line = PackageCommandLine(exePath, arguments);
    std::vector<wchar_t> commandLine(line.begin(), line.end());
    commandLine.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
        throw std::runtime_error("unable to start signed package");
    }
    UniqueThread thread(info.hThread);
    UniqueProcess process(info.hProcess);
    thread.reset();
    if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
        throw std::runtime_error("signed package timed out");
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) code = 1460;
    return code;
}

void ApplyPatchAssignment(const UpdateConfig& config, const PatchAssignment& assignment) {
    // Held until the package has ended and its marker is written.
    const UpdateFolders folders;
    const std::wstring stem = PatchFileStem(assignment.id);
    const std::wstring marker = folders.MarkerPath(stem);
    const std::optional<std::wstring> earlier = EarlierPatchFileStem(assignment.id);
    bool done = MarkerExists(marker);
    if (!done && earlier && MarkerExists(folders.MarkerPath(*earlier))) {
        // Written by an earlier build under the bare id: kept under the
        // patch's own name from now on.
        WriteMarker(marker);
        done = true;
    }
    if (done) {
        try {
            ReportPatchState(config, assignment, "SUCCEEDED", "OK", "本机已执行，状态补报完成");
        } catch (const std::exception&) {
        }
        return;
    }
    try {
        // A name that cannot take the marker or the package would cost a
        // download, and a run, at every check.
        ClearUpdateName(marker, "completion marker");
        ClearUpdateName(folders.StagedPath(stem), "staging file");
        ReportPatchState(config, assignment, "DOWNLOADING", "", "");
        VerifiedPackage package =
            DownloadVerifiedPackage(folders, config, stem, assignment.packageUrl, assignment.sha256);
        ReportPatchState(config, assignment, "VERIFYING", "", "");
        ReportPatchState(config, assignment, "APPLYING", "", "");
        const std::uint32_t code =
            RunSignedPackage(package, PatchArguments(assignment.id, Role()), TimeoutFor(kPatchTimeoutMs));
        package.hold.reset();
        if (code != 0) throw std::runtime_error("signed patch returned " + std::to_string(code));
        WriteMarker(marker);
        ReportPatchState(config, assignment, "SUCCEEDED", "OK", "补丁已通过本机签名校验并执行完成");
        WriteLog(L"updater", L"patch succeeded: " + WidenToken(assignment.id));
    } catch (const HttpCancelled&) {
        // The service stops: no failure of the patch, and the check ends.
        throw;
    } catch (const std::exception& e) {
        try {
            ReportPatchState(config, assignment, "FAILED", "PATCH_FAILED", e.what());
        } catch (const std::exception&) {
        }
        WriteLog(L"updater", L"patch failed: " + WidenToken(assignment.id) + L" / " + Utf8ToWide(e.what()));
    }
}

void ApplyRegularRelease(const UpdateConfig& config, const ReleaseInfo& release) {
    const UpdateFolders folders;
    const std::wstring stem = ReleaseFileStem(release.version);
    const std::wstring marker = folders.MarkerPath(stem);
    if (MarkerExists(marker)) return;
    try {
        ClearUpdateName(marker, "completion marker");
        ClearUpdateName(folders.StagedPath(stem), "staging file");
        VerifiedPackage package = DownloadVerifiedPackage(folders, config, stem, release.downloadUrl, release.sha256);
        const std::uint32_t code = RunSignedPackage(
            package, ReleaseArguments(Role(), config.current_version, release.version), TimeoutFor(kReleaseTimeoutMs));
        package.hold.reset();
        if (code != 0) throw std::runtime_error("signed update returned " + std::to_string(code));
        WriteMarker(marker);
        WriteLog(L"updater", L"regular update completed: " + WidenToken(release.version));
    } catch (const HttpCancelled&) {
        throw;
    } catch (const std::exception& e) {
        WriteLog(L"updater", L"regular update failed: " + Utf8ToWide(e.what()));
    }
}

}  // namespace corvel::update
