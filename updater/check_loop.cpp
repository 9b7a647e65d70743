#include "check_loop.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "corvel/http.h"
#include "corvel/log.h"
#include "corvel/text.h"
#include "package_run.h"
#include "package_verify.h"
#include "test_seams.h"
#include "update_config.h"
#include "update_host.h"

namespace corvel::update {

namespace {

// Far above any plan the central service sends: every assignment and the
// release are a few hundred bytes each.
constexpr std::uint64_t kMaxUpdatePlanBytes = 1u << 20;

// What a check has not begun when the service stops waits for the next run.
bool StopRequested() {
    const HANDLE stop = StopEvent();
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

}  // namespace

void PrepareUpdateFolders() {
    // Made and secured now, before anyone else can make them first; each
    // check secures them again.
    try {
        const UpdateFolders folders;
    } catch (const std::exception& e) {
        WriteLog(L"updater", L"unable to prepare update folders: " + Utf8ToWide(e.what()));
    }
}

std::uint32_t SystemClock::TickCount() { return GetTickCount(); }

bool SystemClock::WaitForStop(HANDLE stopEvent, std::uint32_t milliseconds) {
    return WaitForSingleObject(stopEvent, milliseconds) == WAIT_OBJECT_0;
}

void RunCoordinatorLoop() {
    SystemClock clock;
    RunCoordinatorLoop(clock);
}

void RunCoordinatorLoop(LoopClock& clock) {
    WriteLog(L"updater", L"update coordinator started for " + Role());
    PrepareUpdateFolders();
    const HANDLE stop = StopEvent();
    while (!clock.WaitForStop(stop, 0)) {
        try {
            UpdateConfig reloaded = LoadUpdateConfig(ServiceConfig().config_path);
            ServiceConfig() = std::move(reloaded);
            RunUpdateCheck(ServiceConfig());
        } catch (const HttpCancelled&) {
            WriteLog(L"updater", L"update check ended by the service stop");
        } catch (const std::exception& e) {
            WriteLog(L"updater", L"update check failed: " + Utf8ToWide(e.what()));
        }
        const std::uint32_t wait =
            std::min(JitteredWaitMs(ServiceConfig().check_seconds, clock.TickCount()), Seams().checkWaitMs);
        if (clock.WaitForStop(stop, wait)) break;
    }
    WriteLog(L"updater", L"update coordinator stopped");
}

void RunUpdateCheck(const UpdateConfig& config) {
    if (!config.enabled) return;
    if (config.device_credential.empty() && config.client_session_token.empty()) {
        WriteLog(L"updater", L"node credential is not available; update channel is waiting for provisioning");
        return;
    }
    HttpOptions options;
    options.cancelEvent = StopEvent();
    const HttpResponse plan = HttpRequest(config.server_url, L"GET", UpdatePlanPath(config),
                                          BuildAuthHeaders(config), "", kMaxUpdatePlanBytes, options);
    if (plan.status != 200) throw std::runtime_error("update plan request failed");
    if (config.auto_apply_patches) {
        for (const PatchAssignment& entry : ParsePatchAssignments(plan.body)) {
            // Ends the check as a cancelled call does, with nothing reported.
            if (StopRequested()) throw HttpCancelled();
            ApplyPatchAssignment(config, entry);
        }
    }
    if (StopRequested()) throw HttpCancelled();
    if (auto release = ParseRelease(plan.body)) {
        WriteLog(L"updater", L"regular update available: " + WidenToken(release->version) +
                                 (config.auto_apply_regular ? L" (automatic apply enabled)"
                                                            : L" (waiting for approved maintenance window)"));
        if (config.auto_apply_regular) ApplyRegularRelease(config, *release);
    }
}

}  // namespace corvel::update
