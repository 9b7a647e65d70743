#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <windows.h>

#include "corvel/paths.h"
#include "corvel/service_control.h"
#include "corvel/unique_handle.h"

namespace corvel {
namespace {

bool IsSignalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The handlers act on whatever the bound pointers hold at the time of the call.
class ControlHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(event_);
        stopEvent_ = event_.get();
        std::memset(&status_, 0x5A, sizeof(status_));
        Bind(false);
    }
    void TearDown() override { BindControlTarget({}); }
    void Bind(bool consoleHandledWithoutStopEvent) {
        BindControlTarget({&stopEvent_, &status_, &statusHandle_, consoleHandledWithoutStopEvent});
    }

    UniqueEvent event_;
    HANDLE stopEvent_ = nullptr;
    SERVICE_STATUS status_ = {};
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
};

class ServiceStopControlTest : public ControlHandlerTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(ServiceStopControlTest, SetsStopPendingAndStopEvent) {
    EXPECT_EQ(ServiceControlHandler(GetParam(), 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    EXPECT_TRUE(IsSignalled(event_.get()));
    EXPECT_EQ(status_.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(status_.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status_.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(status_.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(status_.dwWaitHint, 5000u);
    // A second request is harmless.
    EXPECT_EQ(ServiceControlHandler(GetParam(), 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    EXPECT_TRUE(IsSignalled(event_.get()));
}

INSTANTIATE_TEST_SUITE_P(StopAndShutdown, ServiceStopControlTest,
                         ::testing::Values(DWORD{SERVICE_CONTROL_STOP}, DWORD{SERVICE_CONTROL_SHUTDOWN}));

class ServiceOtherControlTest : public ControlHandlerTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(ServiceOtherControlTest, NotImplementedAndChangesNothing) {
    SERVICE_STATUS before;
    std::memcpy(&before, &status_, sizeof(before));
    EXPECT_EQ(ServiceControlHandler(GetParam(), 0, nullptr, nullptr), 120u);
    EXPECT_FALSE(IsSignalled(event_.get()));
    EXPECT_EQ(std::memcmp(&before, &status_, sizeof(before)), 0);
}

INSTANTIATE_TEST_SUITE_P(Others, ServiceOtherControlTest,
                         ::testing::Values(DWORD{SERVICE_CONTROL_PAUSE}, DWORD{SERVICE_CONTROL_CONTINUE},
                                           DWORD{SERVICE_CONTROL_INTERROGATE}, DWORD{SERVICE_CONTROL_PARAMCHANGE},
                                           DWORD{0x0000000F} /* preshutdown */, DWORD{0}, DWORD{128},
                                           DWORD{0xFFFFFFFF}));

TEST_F(ControlHandlerTest, StopWithoutStopEventOrTargetStillSucceeds) {
    stopEvent_ = nullptr;
    EXPECT_EQ(ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(status_.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    BindControlTarget({});
    EXPECT_EQ(ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(ConsoleCtrlHandler(CTRL_C_EVENT), FALSE);
}

TEST_F(ControlHandlerTest, EventCreatedAfterBindingIsUsed) {
    stopEvent_ = nullptr;  // bound before the program made its event
    EXPECT_EQ(ConsoleCtrlHandler(CTRL_C_EVENT), FALSE);
    stopEvent_ = event_.get();
    EXPECT_EQ(ConsoleCtrlHandler(CTRL_C_EVENT), TRUE);
    EXPECT_TRUE(IsSignalled(event_.get()));
}

struct ConsoleCase {
    const char* name;
    DWORD ctrlType;
    bool hasStopEvent;
    bool handledWithoutStopEvent;
    BOOL expected;
    bool signalled;
};

class ConsoleCtrlHandlerTest : public ControlHandlerTest, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleCtrlHandlerTest, Handles) {
    const auto& c = GetParam();
    Bind(c.handledWithoutStopEvent);
    if (!c.hasStopEvent) stopEvent_ = nullptr;
    EXPECT_EQ(ConsoleCtrlHandler(c.ctrlType), c.expected);
    EXPECT_EQ(IsSignalled(event_.get()), c.signalled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleCtrlHandlerTest,
    ::testing::Values(ConsoleCase{"ctrl_c", CTRL_C_EVENT, true, false, TRUE, true},
                      ConsoleCase{"close", CTRL_CLOSE_EVENT, true, false, TRUE, true},
                      ConsoleCase{"ctrl_c_agent_no_event", CTRL_C_EVENT, false, true, TRUE, false},
                      ConsoleCase{"close_agent_no_event", CTRL_CLOSE_EVENT, false, true, TRUE, false},
                      ConsoleCase{"ctrl_c_updater_no_event", CTRL_C_EVENT, false, false, FALSE, false},
                      ConsoleCase{"close_updater_no_event", CTRL_CLOSE_EVENT, false, false, FALSE, false},
                      ConsoleCase{"break", CTRL_BREAK_EVENT, true, true, FALSE, false},
                      ConsoleCase{"logoff", CTRL_LOGOFF_EVENT, true, true, FALSE, false},
                      ConsoleCase{"shutdown", CTRL_SHUTDOWN_EVENT, true, true, FALSE, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The handler registered by a real service reports the stop through the
// service control manager.
TEST(ServiceControlHandlerUnderScm, StopIsReportedAsStopPending) {
    const std::wstring self = ModuleFilePath();
    const std::wstring driver = self.substr(0, self.find_last_of(L'\\') + 1) + L"common_test_driver.exe";
    const std::wstring name = L"CorvelCommonTest" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring command = L"\"" + driver + L"\" service " + name;

    UniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(scm) << ::GetLastError();
    UniqueService service(::CreateServiceW(scm.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service) << ::GetLastError();
    struct Deleter {
        SC_HANDLE s;
        ~Deleter() { ::DeleteService(s); }
    } deleter{service.get()};

    UniqueEvent running(::CreateEventW(nullptr, TRUE, FALSE, (L"Global\\" + name + L".Running").c_str()));
    UniqueEvent release(::CreateEventW(nullptr, TRUE, FALSE, (L"Global\\" + name + L".Release").c_str()));
    ASSERT_TRUE(running);
    ASSERT_TRUE(release);
    ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
    ASSERT_EQ(::WaitForSingleObject(running.get(), 20000), WAIT_OBJECT_0);
    SERVICE_STATUS_PROCESS process = {};
    DWORD needed = 0;
    ASSERT_TRUE(::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                                       sizeof(process), &needed));
    UniqueProcess host(::OpenProcess(SYNCHRONIZE, FALSE, process.dwProcessId));
    ASSERT_TRUE(host) << ::GetLastError();

    SERVICE_STATUS status = {};
    ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwWaitHint, 5000u);
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    SERVICE_STATUS queried = {};
    ASSERT_TRUE(::QueryServiceStatus(service.get(), &queried));
    EXPECT_EQ(queried.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    ::SetEvent(release.get());
    // The stop event ends the service main and the process.
    EXPECT_EQ(::WaitForSingleObject(host.get(), 20000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace corvel
