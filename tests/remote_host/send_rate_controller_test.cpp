// The send-rate controller against a simulated link and against single
// feedback sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/rtcp_report.h"
#include "core/send_rate_controller.h"

namespace corvel::remote {
namespace {

// A bottleneck with a router buffer in front. The viewer reports once a
// second and soon after a loss (the report that goes with a retransmission
// request), each report read out of the RTCP compound packet it came in;
// its round trip is that of the newest sender report it has seen.
struct LinkPhase {
  double seconds;
  double capacityBps;
  double lossFraction;     // random loss on the wire, spread evenly
  double extraDelayMs = 0;  // added to the path's own round trip
  double contentBps = 1e12;  // what the screen gives the encoder
};

// Where the viewer's block about the retransmissions stands in its report.
enum class RtxBlock { kNone, kAfterMedia, kBeforeMedia };

struct LinkShape {
  double baseRttMs = 80;
  double bufferBytes = 250'000;
  std::int64_t reportEveryMs = 1000;
  std::int64_t senderReportEveryMs = 250;
  RtxBlock rtxBlock = RtxBlock::kNone;
};

struct LinkRun {
  std::vector<std::int64_t> targets;     // one per second
  std::vector<double> queueingMs;        // the worst of each second
  std::vector<std::int64_t> overflowLost, sent;  // packets, per second
};

constexpr std::uint32_t kMediaSsrc = 0x11111111, kRtxSsrc = 0x22222222;
constexpr std::uint64_t kNtpEpochNs = 3'900'000'000ull * 1'000'000'000ull;

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutBlock(std::vector<std::uint8_t>& out, const ReportBlock& b) {
  Put32(out, b.ssrc);
  Put32(out, (std::uint32_t{b.fractionLost} << 24) | (static_cast<std::uint32_t>(b.cumulativeLost) & 0xFFFFFF));
  Put32(out, b.highestSequence);
  Put32(out, b.jitter);
  Put32(out, b.lastSenderReport);
  Put32(out, b.delaySinceLastSenderReport);
}

// A receiver report with the given blocks, then an SDES packet.
std::vector<std::uint8_t> Compound(const std::vector<ReportBlock>& blocks) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(0x80 | blocks.size()));
  out.push_back(201);
  const auto words = static_cast<std::uint16_t>(1 + 6 * blocks.size());
  out.push_back(static_cast<std::uint8_t>(words >> 8));
  out.push_back(static_cast<std::uint8_t>(words));
  Put32(out, 0x33333333);
  for (const auto& b : blocks) PutBlock(out, b);
  const std::uint8_t sdes[] = {0x81, 202, 0, 2, 0x33, 0x33, 0x33, 0x33, 1, 1, 'v', 0};
  out.insert(out.end(), std::begin(sdes), std::end(sdes));
  return out;
}

LinkRun Simulate(const std::vector<LinkPhase>& phases, double contentBps = 1e12, const LinkShape& shape = {}) {
  SendRateController controller;
  LinkRun run;
  constexpr std::int64_t kStepMs = 50;
  constexpr double kPacketBytes = 1200;
  double queueBytes = 0, lossCarry = 0;
  std::uint64_t sentPackets = 0, sentBytes = 0;
  std::uint32_t expected = 0;  // highest sequence that left the link
  std::int64_t lost = 0, lostAtReport = 0;
  std::uint32_t expectedAtReport = 0;
  std::int64_t nowMs = 0, lastReportMs = 0;
  struct SenderReport {
    std::int64_t atMs;
    double rttMs;
  };
  std::deque<SenderReport> senderReports;
  double worstQueueMs = 0;
  std::int64_t overflowThisSecond = 0, sentThisSecond = 0;
  for (const auto& phase : phases) {
    for (int step = 0; step < static_cast<int>(phase.seconds * 1000 / kStepMs); ++step) {
      nowMs += kStepMs;
      const double sendBytes =
          std::min({static_cast<double>(controller.TargetBps()), contentBps, phase.contentBps}) * kStepMs / 8000.0;
      const auto packets = static_cast<std::uint32_t>(sendBytes / kPacketBytes);
      sentPackets += packets;
      sentThisSecond += packets;
      sentBytes += static_cast<std::uint64_t>(packets * kPacketBytes);
      lossCarry += packets * phase.lossFraction;
      const auto randomLoss = static_cast<std::int64_t>(lossCarry);
      lossCarry -= static_cast<double>(randomLoss);
      lost += randomLoss;
      queueBytes =
          std::max(0.0, queueBytes + (packets - randomLoss) * kPacketBytes - phase.capacityBps * kStepMs / 8000.0);
      if (queueBytes > shape.bufferBytes) {
        const auto overflow = static_cast<std::int64_t>((queueBytes - shape.bufferBytes) / kPacketBytes);
        lost += overflow;
        overflowThisSecond += overflow;
        queueBytes -= static_cast<double>(overflow) * kPacketBytes;  // what is left of a packet stays
      }
      expected = static_cast<std::uint32_t>(sentPackets - static_cast<std::uint64_t>(queueBytes / kPacketBytes));
      const double queueMs = queueBytes * 8 / phase.capacityBps * 1000;
      worstQueueMs = std::max(worstQueueMs, queueMs);
      const double rttMs = shape.baseRttMs + phase.extraDelayMs + queueMs;
      if (nowMs % shape.senderReportEveryMs == 0) senderReports.push_back({nowMs, rttMs});

      const bool due = nowMs - lastReportMs >= shape.reportEveryMs ||
                       (lost > lostAtReport && nowMs - lastReportMs >= 100);
      if (due) {
        lastReportMs = nowMs;
        // The newest sender report that has been to the viewer and back.
        std::optional<SenderReport> answered;
        for (const auto& sr : senderReports)
          if (static_cast<double>(sr.atMs) + sr.rttMs <= static_cast<double>(nowMs)) answered = sr;
        ReportBlock media;
        media.ssrc = kMediaSsrc;
        const double newExpected = expected - expectedAtReport;
        media.fractionLost = static_cast<std::uint8_t>(
            newExpected > 0 ? std::min(255.0, 256.0 * static_cast<double>(lost - lostAtReport) / newExpected) : 0);
        media.highestSequence = expected;
        media.cumulativeLost = static_cast<std::int32_t>(lost);
        if (answered) {
          media.lastSenderReport = NtpMiddle32(kNtpEpochNs + static_cast<std::uint64_t>(answered->atMs) * 1'000'000);
          const double heldMs = static_cast<double>(nowMs - answered->atMs) - answered->rttMs;
          media.delaySinceLastSenderReport = static_cast<std::uint32_t>(heldMs * 65.536);
        }
        expectedAtReport = expected;
        lostAtReport = lost;
        // The retransmission stream's block says something else entirely.
        ReportBlock rtx{kRtxSsrc, 0, 3, 40'000 + expected / 10, 0, 0, 0};
        std::vector<ReportBlock> blocks{media};
        if (shape.rtxBlock == RtxBlock::kAfterMedia) blocks.push_back(rtx);
        if (shape.rtxBlock == RtxBlock::kBeforeMedia) blocks.insert(blocks.begin(), rtx);
        const auto bytes = Compound(blocks);
        const auto block = FindReportBlock(bytes.data(), bytes.size(), kMediaSsrc);
        if (block) {
          SendFeedback f;
          f.atMs = nowMs;
          f.fractionLost = block->fractionLost / 256.0;
          f.highestSequence = block->highestSequence;
          f.cumulativeLost = block->cumulativeLost;
          f.roundTripMs = RoundTripMs(*block, kNtpEpochNs + static_cast<std::uint64_t>(nowMs) * 1'000'000);
          f.roundTripOf = block->lastSenderReport;
          f.packetsSent = sentPackets;
          f.bytesSent = sentBytes;
          controller.OnFeedback(f);
        }
      }
      if (nowMs % 1000 == 0) {
        run.targets.push_back(controller.TargetBps());
        run.queueingMs.push_back(worstQueueMs);
        run.overflowLost.push_back(overflowThisSecond);
        run.sent.push_back(sentThisSecond);
        worstQueueMs = 0;
        overflowThisSecond = sentThisSecond = 0;
      }
    }
  }
  return run;
}

// What a viewer feels: how far the stream settles under the link, how long
// its packets queue, how many are lost to overflow at the start and later.
struct LinkCase {
  std::string name;
  std::vector<LinkPhase> phases;
  std::int64_t finalMin, finalMax;  // mean target over the last 15 s
  double settledQueueingMaxMs;      // over the last 15 s
  double contentBps = 1e12;
  LinkShape shape = {};
  std::optional<std::int64_t> startOverflowMax = {};  // packets, first 5 s
  std::optional<double> worstQueueingMaxMs = {};      // over the whole run
  std::optional<double> settledOverflowMax = {};      // share of what was sent, last 30 s
  std::optional<double> lateQueueingMaxMs = {};       // after the first 15 s
};

LinkShape Rtx(RtxBlock where) {
  LinkShape s;
  s.rtxBlock = where;
  return s;
}
LinkShape SenderReportsEvery(std::int64_t ms) {
  LinkShape s;
  s.senderReportEveryMs = ms;
  return s;
}
LinkShape Buffer(double bytes) {
  LinkShape s;
  s.bufferBytes = bytes;
  return s;
}

class OnALink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OnALink, SettlesBelowTheLinkWithBoundedQueueing) {
  const auto& c = GetParam();
  const LinkRun run = Simulate(c.phases, c.contentBps, c.shape);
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
  if (c.startOverflowMax) {
    EXPECT_LE(std::accumulate(run.overflowLost.begin(), run.overflowLost.begin() + 5, std::int64_t{0}),
              *c.startOverflowMax);
  }
  if (c.worstQueueingMaxMs) {
    EXPECT_LE(*std::max_element(run.queueingMs.begin(), run.queueingMs.end()), *c.worstQueueingMaxMs);
  }
  if (c.settledOverflowMax) {
    const auto overflow = std::accumulate(run.overflowLost.end() - 30, run.overflowLost.end(), std::int64_t{0});
    const auto sent = std::accumulate(run.sent.end() - 30, run.sent.end(), std::int64_t{0});
    EXPECT_LE(static_cast<double>(overflow), *c.settledOverflowMax * static_cast<double>(sent));
  }
  if (c.lateQueueingMaxMs) {
    const auto late = std::max_element(run.queueingMs.begin() + 15, run.queueingMs.end());
    std::string seconds;
    for (double q : run.queueingMs) seconds += std::to_string(static_cast<int>(q)) + " ";
    EXPECT_LE(*late, *c.lateQueueingMaxMs) << "worst queue of each second, ms: " << seconds;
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
        // Its target follows what it uses, with headroom: 1.5 × 300 kbit/s
        // + 100 kbit/s.
        LinkCase{"an_idle_screen_gives_up_the_target_it_does_not_use", {{60, 1e9, 0}}, 500'000, 560'000, 1, 300'000},
        // Typing, then a scroll, again and again: the scrolls keep their rate.
        LinkCase{"typing_between_scrolls_keeps_its_target",
                 [] {
                   std::vector<LinkPhase> phases;
                   for (int i = 0; i < 10; ++i) {
                     phases.push_back({4, 1e9, 0, 0, 300'000});
                     phases.push_back({2, 1e9, 0, 0, 3'000'000});
                   }
                   return phases;
                 }(),
                 3'000'000, 12'000'000, 1},
        LinkCase{"blocks_media_then_rtx", {{60, 2e6, 0.02}}, 1'000'000, 2'000'000, 450, 1e12,
                 Rtx(RtxBlock::kAfterMedia)},
        LinkCase{"blocks_rtx_then_media", {{60, 2e6, 0.02}}, 1'000'000, 2'000'000, 450, 1e12,
                 Rtx(RtxBlock::kBeforeMedia)},
        // Sender reports as far apart as the session leaves them (375 ms at
        // most), the viewer's reports once a second and with its requests.
        LinkCase{"sender_reports_at_their_real_interval", {{60, 2e6, 0.02}}, 1'000'000, 2'000'000, 450, 1e12,
                 SenderReportsEvery(350), 600, 1500},
        LinkCase{"a_start_at_twice_the_link", {{40, 2e6, 0}}, 1'200'000, 2'000'000, 300, 1e12, {}, 150, 1100},
        // A route change, or the pair moving to a relay, adds 150 ms for good.
        LinkCase{"a_lasting_rise_of_the_path_delay", {{20, 2e6, 0}, {60, 2e6, 0, 150}}, 1'800'000, 2'000'000, 300},
        // A buffer of 40 ms: it overflows before the queue shows.
        LinkCase{"five_percent_random_loss_plus_overflow", {{60, 1e6, 0.05}}, 500'000, 1'000'000, 200, 1e12,
                 Buffer(5'000), std::nullopt, std::nullopt, 0.005},
        // 8 s of buffer: nothing is lost to overflow, the queue only grows.
        LinkCase{"a_router_queue_of_several_seconds", {{60, 2e6, 0.02}}, 1'000'000, 2'000'000, 450, 1e12,
                 Buffer(2'000'000), 0, 1500},
        // Once the link has given out, growth stays slow near that rate for
        // as long as the stream runs: the queue it probes into stays short.
        LinkCase{"a_long_run_keeps_where_the_link_gave_out", {{60, 2e6, 0}}, 1'200'000, 2'000'000, 300, 1e12, {},
                 std::nullopt, std::nullopt, std::nullopt, 250}),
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

// Started at what the stream uses, so that no unused target is given up.
SendRateController AtTwoMegabit() { return SendRateController({500'000, 2'000'000, 12'000'000}); }

TEST(SendRateController, QueueingCutsBelowWhatWasReceivedAndWaitsForTheQueueToDrain) {
  SendRateController c = AtTwoMegabit();
  // 2 s at 250 packets of 1000 bytes a second: 2 Mbit/s received.
  c.OnFeedback(Report(0, 0, 50, 0));
  c.OnFeedback(Report(1000, 250, 50, 250));
  const auto before = c.OnFeedback(Report(2000, 500, 50, 500));
  EXPECT_EQ(c.ReceivedBps(), 2'000'000);
  // One late report is a burst, two are a queue: 250 ms of it is cut to
  // three quarters of what was received.
  EXPECT_GE(c.OnFeedback(Report(3000, 750, 300, 750)), before);
  const auto cut = c.OnFeedback(Report(3500, 875, 320, 875));
  EXPECT_EQ(cut, 1'500'000);
  // The queue shrinks: no second cut, no growth until it is nearly gone.
  EXPECT_EQ(c.OnFeedback(Report(4000, 1000, 200, 1000)), cut);
  EXPECT_EQ(c.OnFeedback(Report(5000, 1250, 100, 1250)), cut);
  EXPECT_EQ(c.OnFeedback(Report(6000, 1500, 60, 1500)), cut);
  EXPECT_GT(c.OnFeedback(Report(7000, 1750, 60, 1750)), cut);
}

TEST(SendRateController, AQueueThatOnlyStaysIsHeldNotCutAgain) {
  SendRateController c = AtTwoMegabit();
  c.OnFeedback(Report(0, 0, 50, 0));
  c.OnFeedback(Report(1000, 250, 50, 250));
  c.OnFeedback(Report(2000, 500, 50, 500));
  c.OnFeedback(Report(3000, 750, 300, 750));
  const auto cut = c.OnFeedback(Report(3500, 875, 320, 875));
  ASSERT_LT(cut, 2'000'000);
  // The round trip stays where it was at the cut while what arrives
  // follows the lower target: no second cut on the same queue.
  for (std::uint32_t i = 1; i <= 8; ++i)
    EXPECT_EQ(c.OnFeedback(Report(3500 + 500 * i, 875 + 100 * i, 320, 875 + 100 * i)), cut) << i;
  // A queue growing past it is cut again.
  EXPECT_LT(c.OnFeedback(Report(8500, 1775, 400, 1775)), cut);
}

TEST(SendRateController, ReportsAnsweringOneSenderReportAreOneRoundTrip) {
  SendRateController c = AtTwoMegabit();
  c.OnFeedback(Report(0, 0, 50, 0));
  c.OnFeedback(Report(1000, 250, 50, 250));
  const auto before = c.OnFeedback(Report(2000, 500, 50, 500));
  // A key frame's burst delayed one sender report; three reports quote it.
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto f = Report(2250 + 250 * i, 560 + 60 * i, 300, 560 + 60 * i);
    f.roundTripOf = 7;
    EXPECT_GE(c.OnFeedback(f), before) << i;
  }
}

TEST(SendRateController, TheFirstReportOfAStartAboveTheLinkCuts) {
  SendRateController c;
  auto f = Report(1000, 400, 100, 800);
  f.fractionLost = 0.5;  // half of what went out was lost
  EXPECT_LE(c.OnFeedback(f), 2'000'000);
}

TEST(SendRateController, HalfOfWhatWentOutArrivingIsAQueueBeforeAnyRoundTrip) {
  // No sender report answered yet, nothing lost: 4 Mbit/s went out, 2 arrived.
  SendRateController c;
  for (std::int64_t i = 0; i <= 4; ++i) {
    SendFeedback f;
    f.atMs = 250 * i;
    f.highestSequence = static_cast<std::uint32_t>(62 * i);
    f.packetsSent = static_cast<std::uint64_t>(125 * i);
    f.bytesSent = f.packetsSent * 1000;
    c.OnFeedback(f);
  }
  EXPECT_LE(c.TargetBps(), 2'000'000);
}

TEST(SendRateController, ANewPathLearnsItsDelayAnew) {
  // A standing queue of 150 ms is cut and held; on a new path the same
  // round trip is its own delay, and the stream grows again.
  for (const bool changed : {false, true}) {
    SendRateController c = AtTwoMegabit();
    c.OnFeedback(Report(0, 0, 50, 0));
    c.OnFeedback(Report(1000, 250, 50, 250));
    c.OnFeedback(Report(2000, 500, 50, 500));
    c.OnFeedback(Report(3000, 750, 200, 750));
    const auto cut = c.OnFeedback(Report(3500, 875, 200, 875));
    ASSERT_LT(cut, 2'000'000);
    if (changed) c.OnPathChanged();
    std::int64_t last = cut;
    for (std::uint32_t i = 1; i <= 6; ++i) last = c.OnFeedback(Report(3500 + 500 * i, 875 + 100 * i, 200, 875 + 100 * i));
    if (changed)
      EXPECT_GT(last, cut);
    else
      EXPECT_EQ(last, cut);
  }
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
