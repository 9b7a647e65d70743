// The check loop against the stand-in central service, with the loop's
// clock replaced so its waits are seen instead of slept.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "check_loop.h"
#include "corvel/http.h"
#include "corvel/paths.h"
#include "corvel/service_control.h"
#include "corvel/text.h"
#include "corvel/unique_handle.h"
#include "update_host.h"

using namespace corvel::update;

namespace {

// Above every reply of the stand-in these tests read.
constexpr std::uint64_t kReplyBound = 16u << 20;

std::wstring CentralUrl() {
    const wchar_t* url = _wgetenv(L"CORVEL_CENTRAL_HTTP_URL");
    return url ? url : L"";
}

std::string Central(const wchar_t* method, const wchar_t* path, const std::string& body = "") {
    return corvel::HttpRequest(CentralUrl(), method, path, {}, body, kReplyBound).body;
}

int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::wstring ConfigPath() {
    wchar_t buffer[MAX_PATH];
    GetTempPathW(MAX_PATH, buffer);
    return std::wstring(buffer) + L"loop-test.ini";
}

void WriteConfig(const std::wstring& agentLines, const std::wstring& updateLines) {
    const std::wstring text = L"\xFEFF[agent]\r\n" + agentLines + L"[update]\r\n" + updateLines;
    std::ofstream out(std::filesystem::path(ConfigPath()), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
}

std::wstring ServerLine() { return L"server_url=" + CentralUrl() + L"\r\n"; }

std::string ReadLog() {
    std::ifstream in(std::filesystem::path(corvel::ProgramDataPath() + L"\\Corvel\\logs\\native.log"),
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Scripted clock: each jittered wait is recorded, then its handler runs
// and says whether to stop.
class ScriptedClock : public LoopClock {
public:
    std::vector<std::uint32_t> ticks;  // handed out in order, last one repeated
    std::vector<std::uint32_t> waits;
    std::function<bool(std::size_t)> onWait = [](std::size_t) { return true; };

    std::uint32_t TickCount() override {
        const std::uint32_t tick = ticks.empty() ? 0 : ticks[std::min(handed_, ticks.size() - 1)];
        ++handed_;
        return tick;
    }
    bool WaitForStop(HANDLE stopEvent, std::uint32_t ms) override {
        if (ms == 0) return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
        waits.push_back(ms);
        return onWait(waits.size());
    }

private:
    std::size_t handed_ = 0;
};

class LoopTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(CentralUrl().empty()) << "needs the stand-in central service";
        Central(L"POST", L"/_test/reset");
        Central(L"POST", L"/_test/script", R"({"method":"GET","path":"/api/device/update-plan","status":200,"body":"{}"})");
        ServiceConfig() = UpdateConfig{};
        ServiceConfig().config_path = ConfigPath();
    }
    std::string Requests() { return Central(L"GET", L"/_test/requests"); }
};

}  // namespace

TEST_F(LoopTest, ReloadsBeforeEveryCheckAndWaitsWithinTheJitterBounds) {
    WriteConfig(ServerLine(), L"client_session_token=tok\r\ncheck_seconds=60\r\n");
    StopEventScope stop;
    ScriptedClock clock;
    clock.ticks = {0, 179};  // lowest wait for 60 s, highest for 900 s
    clock.onWait = [](std::size_t n) {
        if (n == 1) WriteConfig(ServerLine(), L"client_session_token=tok\r\ncheck_seconds=900\r\nplatform=SECOND\r\n");
        return n == 2;
    };
    RunCoordinatorLoop(clock);

    ASSERT_EQ(clock.waits.size(), 2u);
    EXPECT_EQ(clock.waits[0], 54000u);
    EXPECT_EQ(clock.waits[1], 989000u) << "the wait follows the reloaded check_seconds";
    const std::string requests = Requests();
    EXPECT_EQ(CountOf(requests, "/api/device/update-plan?platform=WINDOWS_CLIENT&currentVersion=0.12.4"), 1);
    EXPECT_EQ(CountOf(requests, "/api/device/update-plan?platform=SECOND&currentVersion=0.12.4"), 1);
    EXPECT_EQ(ServiceConfig().platform, L"SECOND");
}

TEST_F(LoopTest, FailedReloadSkipsTheCheckAndKeepsThePreviousConfiguration) {
    WriteConfig(ServerLine(), L"client_session_token=tok\r\ncheck_seconds=60\r\n");
    StopEventScope stop;
    ScriptedClock clock;
    clock.ticks = {11};
    clock.onWait = [](std::size_t n) {
        if (n == 1) WriteConfig(L"", L"client_session_token=tok\r\ncheck_seconds=900\r\n");
        if (n == 2) WriteConfig(ServerLine(), L"client_session_token=tok\r\ncheck_seconds=120\r\n");
        return n == 3;
    };
    RunCoordinatorLoop(clock);

    ASSERT_EQ(clock.waits.size(), 3u);
    EXPECT_EQ(clock.waits[0], 65000u);
    EXPECT_EQ(clock.waits[1], 65000u) << "a failed reload keeps the previous check_seconds";
    EXPECT_EQ(clock.waits[2], (120u - 12u + 11u) * 1000u);
    EXPECT_EQ(CountOf(Requests(), "/api/device/update-plan?"), 2);
    EXPECT_NE(ReadLog().find("[updater] update check failed: server_url is missing"), std::string::npos);
}

TEST_F(LoopTest, AFailedCheckDoesNotEndTheLoop) {
    Central(L"POST", L"/_test/script", R"({"method":"GET","path":"/api/device/update-plan","status":503,"body":"","times":1})");
    WriteConfig(ServerLine(), L"device_credential=dev\r\n");
    StopEventScope stop;
    ScriptedClock clock;
    clock.onWait = [](std::size_t n) { return n == 2; };
    RunCoordinatorLoop(clock);
    EXPECT_EQ(CountOf(Requests(), "/api/device/update-plan?"), 2);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("[updater] update check failed: update plan request failed"), std::string::npos);
    EXPECT_NE(log.find("[updater] update coordinator started for CLIENT"), std::string::npos);
    EXPECT_NE(log.find("[updater] update coordinator stopped"), std::string::npos);
}

TEST_F(LoopTest, StopAlreadySetMeansNoCheck) {
    WriteConfig(ServerLine(), L"device_credential=dev\r\n");
    StopEventScope stop;
    SetEvent(StopEvent());
    ScriptedClock clock;
    RunCoordinatorLoop(clock);
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_EQ(CountOf(Requests(), "/api/device/update-plan?"), 0);
}

// The control handlers set the event the loop is waiting on; the real
// clock's wait then ends long before the jittered time.
TEST_F(LoopTest, StopRequestDuringTheWaitEndsTheLoop) {
    struct Case {
        const char* name;
        std::function<void()> request;
    } cases[] = {
        {"console Ctrl+C", [] { EXPECT_TRUE(corvel::ConsoleCtrlHandler(CTRL_C_EVENT)); }},
        {"console close", [] { EXPECT_TRUE(corvel::ConsoleCtrlHandler(CTRL_CLOSE_EVENT)); }},
        {"service stop", [] { EXPECT_EQ(corvel::ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 0u); }},
    };
    WriteConfig(ServerLine(), L"device_credential=dev\r\ncheck_seconds=86400\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopEventScope stop;
        corvel::UniqueEvent waiting(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        class SignallingClock : public SystemClock {
        public:
            HANDLE waiting;
            bool WaitForStop(HANDLE stopEvent, std::uint32_t ms) override {
                if (ms) SetEvent(waiting);
                return SystemClock::WaitForStop(stopEvent, ms);
            }
        } clock;
        clock.waiting = waiting.get();
        std::thread requester([&] {
            WaitForSingleObject(clock.waiting, INFINITE);
            c.request();
        });
        RunCoordinatorLoop(clock);
        requester.join();
    }
    EXPECT_EQ(CountOf(Requests(), "/api/device/update-plan?"), 3);
}

TEST(ControlHandlerTest, ConsoleEventsWithoutAStopEventAreNotHandled) {
    ASSERT_EQ(StopEvent(), nullptr);
    EXPECT_FALSE(corvel::ConsoleCtrlHandler(CTRL_C_EVENT));
    StopEventScope stop;
    EXPECT_FALSE(corvel::ConsoleCtrlHandler(CTRL_BREAK_EVENT));
    EXPECT_EQ(WaitForSingleObject(StopEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}
