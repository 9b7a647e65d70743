// The send-rate controller against a simulated link and against single
// feedback sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/send_rate_controller.h"

namespace corvel::remote {
namespace {

// A bottleneck with a buffer in front: the sender polls every 250 ms, the
// viewer reports once a second, the way a receiver report describes it.
struct LinkPhase {
  double seconds;
  double capacityBps;
  double lossFraction;  // random loss on the wire, spread evenly
};

struct LinkRun {
  std::vector<std::int64_t> targets;       // one per second
  std::vector<double> queueingMs;          // one per second
};

LinkRun Simulate(const std::vector<LinkPhase>& phases, double contentBps = 1e12, double baseRttMs = 80,
             double bufferBytes = 250'000) {
  SendRateController controller;
  LinkRun run;
  constexpr double kStepS = 0.25, kPacketBytes = 1200;
  double queueBytes = 0, lossCarry = 0;
  std::uint64_t sentPackets = 0, sentBytes = 0;
  std::uint32_t expected = 0;  // highest sequence that left the link
  std::int64_t lost = 0, lostAtReport = 0;
  std::uint32_t expectedAtReport = 0;
  SendFeedback feedback;
  std::int64_t nowMs = 0;
  for (const auto& phase : phases) {
    for (int step = 0; step < static_cast<int>(phase.seconds / kStepS); ++step) {
      nowMs += static_cast<std::int64_t>(kStepS * 1000);
      const double sendBytes = std::min<double>(static_cast<double>(controller.TargetBps()), contentBps) * kStepS / 8;
      const auto packets = static_cast<std::uint32_t>(sendBytes / kPacketBytes);
      sentPackets += packets;
      sentBytes += static_cast<std::uint64_t>(packets * kPacketBytes);
      lossCarry += packets * phase.lossFraction;
      const auto randomLoss = static_cast<std::int64_t>(lossCarry);
      lossCarry -= static_cast<double>(randomLoss);
      lost += randomLoss;
      queueBytes = std::max(0.0, queueBytes + (packets - randomLoss) * kPacketBytes - phase.capacityBps * kStepS / 8);
      if (queueBytes > bufferBytes) {
        lost += static_cast<std::int64_t>((queueBytes - bufferBytes) / kPacketBytes);
        queueBytes = bufferBytes;
      }
      expected = static_cast<std::uint32_t>(sentPackets - static_cast<std::uint64_t>(queueBytes / kPacketBytes));
      const double queueMs = queueBytes * 8 / phase.capacityBps * 1000;
      if (nowMs % 1000 == 0) {
        const double newExpected = expected - expectedAtReport;
        feedback.fractionLost = newExpected > 0 ? std::min(1.0, (lost - lostAtReport) / newExpected) : 0;
        feedback.highestSequence = expected;
        feedback.cumulativeLost = lost;
        feedback.roundTripMs = baseRttMs + queueMs;
        expectedAtReport = expected;
        lostAtReport = lost;
      }
      feedback.atMs = nowMs;
      feedback.packetsSent = sentPackets;
      feedback.bytesSent = sentBytes;
      controller.OnFeedback(feedback);
      if (nowMs % 1000 == 0) {
        run.targets.push_back(controller.TargetBps());
        run.queueingMs.push_back(queueMs);
      }
    }
  }
  return run;
}

struct LinkCase {
  std::string name;
  std::vector<LinkPhase> phases;
  std::int64_t finalMin, finalMax;  // mean target over the last 15 s
  double settledQueueingMaxMs;      // over the last 15 s
  double contentBps = 1e12;
};

class OnALink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OnALink, SettlesBelowTheLinkWithBoundedQueueing) {
  const auto& c = GetParam();
  const LinkRun run = Simulate(c.phases, c.contentBps);
  ASSERT_GE(run.targets.size(), 15u);
  std::int64_t settled = 0;
  for (auto it = run.targets.end() - 15; it != run.targets.end(); ++it) settled += *it;
  settled /= 15;
  EXPECT_GE(settled, c.finalMin);
  EXPECT_LE(settled, c.finalMax);
  const double worst = *std::max_element(run.queueingMs.end() - 15, run.queueingMs.end());
  EXPECT_LE(worst, c.settledQueueingMaxMs);
  for (auto t : run.targets) {
    EXPECT_GE(t, 500'000);
    EXPECT_LE(t, 12'000'000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, OnALink,
    ::testing::Values(
        LinkCase{"lan_reaches_the_maximum", {{60, 1e9, 0}}, 12'000'000, 12'000'000, 1},
        LinkCase{"two_megabit_two_percent_loss", {{60, 2e6, 0.02}}, 1'000'000, 2'000'000, 450},
        LinkCase{"one_megabit_five_percent_loss", {{60, 1e6, 0.05}}, 500'000, 1'000'000, 400},
        LinkCase{"below_the_minimum_stays_at_the_minimum", {{40, 300'000, 0}}, 500'000, 500'000, 1e9},
        LinkCase{"recovers_when_the_limit_is_lifted", {{40, 2e6, 0.02}, {60, 50e6, 0}}, 6'000'000, 12'000'000, 50},
        LinkCase{"heavy_loss_without_queueing_cuts_the_rate", {{30, 1e9, 0.3}}, 500'000, 500'000, 1},
        LinkCase{"an_idle_screen_earns_no_headroom", {{60, 1e9, 0}}, 4'000'000, 4'000'000, 1, 300'000}),
    [](const auto& info) { return info.param.name; });

SendFeedback Report(std::int64_t atMs, std::uint32_t sequence, double rttMs, std::uint64_t packets) {
  SendFeedback f;
  f.atMs = atMs;
  f.highestSequence = sequence;
  f.roundTripMs = rttMs;
  f.packetsSent = packets;
  f.bytesSent = packets * 1000;
  return f;
}

TEST(SendRateController, StartsAtTheStartValueInsideTheLimits) {
  EXPECT_EQ(SendRateController().TargetBps(), 4'000'000);
  EXPECT_EQ(SendRateController({500'000, 20'000'000, 12'000'000}).TargetBps(), 12'000'000);
  SendRateController c;
  c.SetLimits({500'000, 1'000'000, 12'000'000});
  EXPECT_EQ(c.TargetBps(), 1'000'000);
  c.SetLimits({2'000'000, 1'000'000, 1'000'000});  // minimum above maximum: ignored
  EXPECT_EQ(c.TargetBps(), 1'000'000);
}

TEST(SendRateController, APollWithoutANewReportChangesNothing) {
  SendRateController c;
  c.OnFeedback(Report(0, 100, 50, 100));
  c.OnFeedback(Report(1000, 600, 50, 600));
  const auto target = c.TargetBps();
  EXPECT_EQ(c.OnFeedback(Report(5000, 600, 50, 3000)), target);
}

TEST(SendRateController, RembCapsTheTarget) {
  SendRateController c;
  auto f = Report(0, 100, 50, 100);
  f.rembBps = 1'200'000;
  EXPECT_EQ(c.OnFeedback(f), 1'200'000);
  f.rembBps = 100'000;
  EXPECT_EQ(c.OnFeedback(f), 500'000);
}

TEST(SendRateController, QueueingCutsToWhatWasReceivedAndWaitsForTheQueueToDrain) {
  SendRateController c;
  // 2 s at 250 packets of 1000 bytes a second: 2 Mbit/s received.
  c.OnFeedback(Report(0, 0, 50, 0));
  c.OnFeedback(Report(1000, 250, 50, 250));
  c.OnFeedback(Report(2000, 500, 50, 500));
  EXPECT_EQ(c.ReceivedBps(), 2'000'000);
  // One late report is a burst, two are a queue.
  EXPECT_EQ(c.OnFeedback(Report(3000, 750, 300, 750)), 4'000'000);
  EXPECT_EQ(c.OnFeedback(Report(3500, 875, 320, 875)), 1'700'000);
  // The queue shrinks: no second cut, no growth until it is nearly gone.
  EXPECT_EQ(c.OnFeedback(Report(4000, 1000, 200, 1000)), 1'700'000);
  EXPECT_EQ(c.OnFeedback(Report(5000, 1250, 100, 1250)), 1'700'000);
  EXPECT_EQ(c.OnFeedback(Report(6000, 1500, 60, 1500)), 1'700'000);
  EXPECT_GT(c.OnFeedback(Report(7000, 1750, 60, 1750)), 1'700'000);
}

TEST(SendRateController, AQueueThatOnlyStaysIsHeldNotCutAgain) {
  SendRateController c;
  c.OnFeedback(Report(0, 0, 50, 0));
  c.OnFeedback(Report(1000, 250, 50, 250));
  c.OnFeedback(Report(2000, 500, 50, 500));
  c.OnFeedback(Report(3000, 750, 300, 750));
  ASSERT_EQ(c.OnFeedback(Report(3500, 875, 320, 875)), 1'700'000);
  // The round trip stays where it was at the cut while what arrives
  // follows the lower target: no second cut on the same queue.
  for (std::uint32_t i = 1; i <= 8; ++i)
    EXPECT_EQ(c.OnFeedback(Report(3500 + 500 * i, 875 + 100 * i, 320, 875 + 100 * i)), 1'700'000) << i;
  // A queue growing past it is cut again.
  EXPECT_LT(c.OnFeedback(Report(8500, 1775, 400, 1775)), 1'700'000);
}

TEST(SendRateController, AStreamStartingAgainIsMeasuredAnew) {
  SendRateController c;
  c.OnFeedback(Report(0, 70000, 50, 0));
  c.OnFeedback(Report(1000, 70250, 50, 250));
  c.OnFeedback(Report(2000, 10, 50, 500));
  EXPECT_FALSE(c.ReceivedBps());
}

}  // namespace
}  // namespace corvel::remote
