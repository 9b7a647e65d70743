// The main loop's handling of control messages before any input is injected:
// queue limits, the sequence gate and the routing by type and revision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/control_routing.h"
#include "core/loop_timing.h"

namespace corvel::remote {
namespace {

TEST(ControlQueueTest, DropsEmptyAndOversizedTexts) {
    ControlMessageQueue queue;
    queue.Enqueue("");
    queue.Enqueue(std::string(kMaxControlMessageBytes + 1, 'x'));
    queue.Enqueue(std::string(kMaxControlMessageBytes, 'x'));
    std::vector<std::string> taken;
    EXPECT_FALSE(queue.TakeAll(taken));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].size(), kMaxControlMessageBytes);
}

TEST(ControlQueueTest, OverflowLosesWhatWaitedAndIsReportedOnce) {
    ControlMessageQueue queue;
    for (int i = 1; i <= 300; ++i) queue.Enqueue(std::to_string(i));
    std::vector<std::string> taken;
    EXPECT_TRUE(queue.TakeAll(taken));
    // The 257th emptied the queue; 257..300 remain.
    ASSERT_EQ(taken.size(), 44u);
    EXPECT_EQ(taken.front(), "257");
    EXPECT_EQ(taken.back(), "300");
    queue.Enqueue("next");
    EXPECT_FALSE(queue.TakeAll(taken));
    EXPECT_EQ(taken, std::vector<std::string>{"next"});
}

std::string Msg(const char* type, long long sequence, const char* more = "") {
    return std::string("{\"type\":\"") + type + "\",\"sequence\":" + std::to_string(sequence) + more + "}";
}

TEST(SequenceGateTest, TakesRisingSequencesAndAlwaysReleases) {
    SequenceGate gate;
    bool protocol2 = false;
    struct Step {
        std::string text;
        ControlRoute route;
        bool watchdog;
    };
    const Step steps[] = {
        {Msg("POINTER_MOVE", 5), ControlRoute::Input, true},
        {Msg("POINTER_MOVE", 3), ControlRoute::Ignored, false},
        {Msg("POINTER_MOVE", 5), ControlRoute::Ignored, false},
        {Msg("POINTER_MOVE", 6), ControlRoute::Input, true},
        {"{\"type\":\"INPUT_HEARTBEAT\"}", ControlRoute::Ignored, false},  // no sequence
        {Msg("KEY", 9223372036854775807LL, ",\"virtualKey\":65,\"pressed\":true"), ControlRoute::Input, true},
        // Everything after the highest sequence is stale, except releases.
        {Msg("INPUT_HEARTBEAT", 7), ControlRoute::Ignored, false},
        {Msg("KEY", 7, ",\"virtualKey\":65,\"pressed\":false"), ControlRoute::Input, false},
        {Msg("MOUSE_BUTTON", 2, ",\"button\":\"LEFT\",\"pressed\":false"), ControlRoute::Input, false},
        {Msg("RELEASE_ALL", 1), ControlRoute::ReleaseAll, false},
        {Msg("KEY", 8, ",\"virtualKey\":65,\"pressed\":true"), ControlRoute::Ignored, false},
    };
    for (const Step& s : steps) {
        const RoutedMessage r = RouteControlMessage(s.text, gate, protocol2, 0);
        EXPECT_EQ(r.route, s.route) << s.text;
        EXPECT_EQ(r.refreshesWatchdog, s.watchdog) << s.text;
    }
    // A new control channel starts counting again.
    gate.Reset();
    EXPECT_EQ(RouteControlMessage(Msg("INPUT_HEARTBEAT", 1), gate, protocol2, 0).route, ControlRoute::Nothing);
}

TEST(RoutingTest, ByTypeProtocolAndRevision) {
    struct Case {
        const char* what;
        std::string text;
        bool protocol2;
        ControlRoute route;
        bool release;
    };
    const Case cases[] = {
        {"hello 2", Msg("DISPLAY_HELLO", 1, ",\"protocol\":2"), false, ControlRoute::DisplayHello, false},
        {"hello 1", Msg("DISPLAY_HELLO", 1, ",\"protocol\":1"), false, ControlRoute::Nothing, false},
        {"hello without protocol", Msg("DISPLAY_HELLO", 1), false, ControlRoute::Nothing, false},
        {"select before protocol 2 reaches the handler", Msg("SELECT_DISPLAY", 1, ",\"revision\":4"), false,
         ControlRoute::Input, false},
        {"select under protocol 2", Msg("SELECT_DISPLAY", 1, ",\"revision\":1"), true, ControlRoute::SelectDisplay,
         false},
        {"move with the current revision", Msg("POINTER_MOVE", 1, ",\"revision\":4"), true, ControlRoute::Input,
         false},
        {"move without revision", Msg("POINTER_MOVE", 1), true, ControlRoute::StaleRevision, false},
        {"move with an old revision", Msg("POINTER_MOVE", 1, ",\"revision\":3"), true, ControlRoute::StaleRevision,
         false},
        {"move in the basic protocol", Msg("POINTER_MOVE", 1), false, ControlRoute::Input, false},
        {"key release without revision", Msg("KEY", 1, ",\"virtualKey\":65,\"pressed\":false"), true,
         ControlRoute::Input, true},
        {"button release with an old revision", Msg("MOUSE_BUTTON", 1, ",\"revision\":1,\"pressed\":false"), true,
         ControlRoute::Input, true},
        {"key press without revision", Msg("KEY", 1, ",\"virtualKey\":65,\"pressed\":true"), true,
         ControlRoute::StaleRevision, false},
        {"key without pressed", Msg("KEY", 1, ",\"virtualKey\":65,\"revision\":4"), true, ControlRoute::Input,
         false},
        {"release all without revision", Msg("RELEASE_ALL", 1), true, ControlRoute::ReleaseAll, true},
        {"heartbeat", Msg("INPUT_HEARTBEAT", 1), true, ControlRoute::Nothing, false},
        {"lower-case type", Msg("key", 1, ",\"pressed\":false"), false, ControlRoute::Input, false},
        {"unknown type under protocol 2 without revision", Msg("PASTE", 1), true, ControlRoute::StaleRevision,
         false},
    };
    for (const Case& c : cases) {
        SequenceGate gate;
        const RoutedMessage r = RouteControlMessage(c.text, gate, c.protocol2, 4);
        EXPECT_EQ(r.route, c.route) << c.what;
        EXPECT_EQ(r.release, c.release) << c.what;
        EXPECT_TRUE(r.refreshesWatchdog) << c.what;
    }
}

TEST(LoopTimingTest, CapturePeriods) {
    EXPECT_EQ(CapturePeriodNs("\\\\.\\DISPLAY1", 7680, 4320), 67 * kMs);
    EXPECT_EQ(CapturePeriodNs("ALL", 3840, 2160), 100 * kMs);
    EXPECT_EQ(CapturePeriodNs("ALL", 8388608, 1), 100 * kMs);
    EXPECT_EQ(CapturePeriodNs("ALL", 8388609, 1), 133 * kMs);
    EXPECT_EQ(CapturePeriodNs("ALL", 7680, 1200), 133 * kMs);
    EXPECT_EQ(CapturePeriodNs("ALL", 65536, 65536), 133 * kMs);  // the product does not wrap
    EXPECT_EQ(CapturePeriodNs("all", 7680, 1200), 67 * kMs);
}

TEST(CaptureStatusTest, ErrorsOnChangeAndEveryTenSecondsRecoveryOnce) {
    CaptureStatusTracker status;
    EXPECT_FALSE(status.RecoveryDue());
    EXPECT_TRUE(status.OnUnhealthy("A", 0));
    EXPECT_FALSE(status.OnUnhealthy("A", 9'999 * kMs));
    EXPECT_TRUE(status.OnUnhealthy("A", 10'000 * kMs));
    EXPECT_TRUE(status.OnUnhealthy("B", 10'001 * kMs));  // a different error at once
    EXPECT_FALSE(status.OnUnhealthy("B", 10'002 * kMs));
    // The recovery stays due until it was sent.
    EXPECT_TRUE(status.RecoveryDue());
    EXPECT_TRUE(status.RecoveryDue());
    status.RecoverySent();
    EXPECT_FALSE(status.RecoveryDue());
    // After a recovery the same error is news again.
    EXPECT_TRUE(status.OnUnhealthy("B", 10'003 * kMs));
}

TEST(StatusMessagesTest, AreByteExact) {
    EXPECT_EQ(CaptureStatusMessage(""), R"({"type":"CAPTURE_STATUS","error":""})");
    EXPECT_EQ(CaptureStatusMessage("采集\"失败\""), R"({"type":"CAPTURE_STATUS","error":"采集\"失败\""})");
    EXPECT_EQ(DisplayErrorMessage(kLayoutChangedText),
              R"({"type":"DISPLAY_ERROR","error":"屏幕布局已变化，请重新选择"})");
}

}  // namespace
}  // namespace corvel::remote
