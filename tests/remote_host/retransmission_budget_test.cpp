// The retransmission sender's history and budget against the viewer's
// requests, on times of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/retransmission_budget.h"

namespace corvel::remote {
namespace {

struct HistoryCase {
  std::string name;
  std::vector<double> roundTripsMs;  // as the reports bring them
  unsigned historyMs;                // what the sender keeps after the last
};
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class RetransmissionHistoryFollows : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(RetransmissionHistoryFollows, TheRoundTripWithinItsBounds) {
  RetransmissionHistory history;
  unsigned applied = 0;
  for (double rtt : GetParam().roundTripsMs)
    if (const auto ms = history.OnRoundTrip(rtt)) {
      history.Applied(*ms);
      applied = *ms;
    }
  EXPECT_EQ(applied, GetParam().historyMs);
}

INSTANTIATE_TEST_SUITE_P(
    RoundTrips, RetransmissionHistoryFollows,
    ::testing::Values(HistoryCase{"a_short_round_trip_keeps_a_second", {40, 40}, 1000},
                      HistoryCase{"a_long_round_trip_keeps_three_of_them", {600}, 1800},
                      HistoryCase{"a_queue_of_seconds_keeps_at_most_five", {2500}, 5000},
                      HistoryCase{"a_growing_queue_is_followed_at_once", {100, 100, 900}, 2700},
                      // 900 ms, then 100: the queue is still draining, the
                      // history goes down by a quarter of the way.
                      HistoryCase{"a_draining_queue_is_followed_slowly", {900, 100}, 2100}),
    [](const auto& info) { return info.param.name; });

// A burst of requests, all at once, as one NACK brings them; the sender's
// thread resends one after another and waits as it is told.
struct BurstCase {
  std::string name;
  std::int64_t targetBps;
  int packets;
  std::size_t bytes = 1200;
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

struct Resend {
  int index;
  std::int64_t atUs;
};

class ARetransmissionBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(ARetransmissionBurst, IsSpreadAtItsShareAndItsTailDropped) {
  const auto& c = GetParam();
  RetransmissionBudget budget;
  const std::int64_t rate = std::max(RetransmissionBudget::kMinBps, c.targetBps / 2);
  const std::int64_t bits = static_cast<std::int64_t>(c.bytes) * 8;
  const std::int64_t packetUs = bits * 1'000'000 / rate;
  std::int64_t nowUs = 0;
  std::vector<Resend> resent;
  std::vector<int> dropped;
  for (int i = 0; i < c.packets; ++i) {
    const auto wait = budget.Admit(static_cast<std::uint16_t>(i), c.bytes, c.targetBps, 100'000, nowUs);
    if (!wait) {
      dropped.push_back(i);
      continue;
    }
    ASSERT_GE(*wait, 0);
    nowUs += *wait;
    resent.push_back({i, nowUs});
  }
  ASSERT_FALSE(resent.empty());
  // Never ahead of the share by more than the allowed burst.
  std::int64_t bitsBefore = 0;
  for (const auto& r : resent) {
    EXPECT_LE(bitsBefore, rate * (r.atUs + RetransmissionBudget::kBurstUs) / 1'000'000) << "packet " << r.index;
    bitsBefore += bits;
  }
  // Nothing waits longer than a request is worth; what is dropped is the
  // tail, and what fits in that time is not.
  EXPECT_LE(resent.back().atUs, RetransmissionBudget::kBacklogUs + packetUs);
  EXPECT_EQ(resent.back().index, static_cast<int>(resent.size()) - 1);
  const std::int64_t fits = rate * RetransmissionBudget::kBacklogUs / 1'000'000;
  EXPECT_GE(bitsBefore, std::min(bits * c.packets, fits));
  EXPECT_EQ(dropped.empty(), bits * c.packets <= fits);
  // The viewer asks again once the burst is gone: served at once.
  if (!dropped.empty()) {
    const std::int64_t later = resent.back().atUs + 1'000'000;
    EXPECT_EQ(budget.Admit(static_cast<std::uint16_t>(dropped.front()), c.bytes, c.targetBps, 100'000, later), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, ARetransmissionBurst,
    ::testing::Values(
        // Half of 1 Mbit/s: 0.5 s hold about 52 packets of 1200 bytes.
        BurstCase{"larger_than_half_a_second_at_half_the_target", 1'000'000, 200},
        BurstCase{"at_a_high_target", 8'000'000, 800},
        // Below 600 kbit/s the share would starve repairs: 300 kbit/s.
        BurstCase{"at_the_least_rate", 500'000, 100},
        BurstCase{"that_fits_goes_out_whole", 4'000'000, 40}),
    [](const auto& info) { return info.param.name; });

// One packet asked for twice, the second time `againAfterUs` after its
// resend.
struct RepeatCase {
  std::string name;
  std::int64_t roundTripUs;
  std::int64_t againAfterUs;
  bool resentAgain;
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class ARepeatedRequest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(ARepeatedRequest, IsResentOnceARoundTrip) {
  const auto& c = GetParam();
  RetransmissionBudget budget;
  constexpr std::int64_t kTarget = 12'000'000;
  ASSERT_EQ(budget.Admit(7, 1200, kTarget, c.roundTripUs, 0), 0);
  // Another packet in between is a request of its own.
  EXPECT_TRUE(budget.Admit(8, 1200, kTarget, c.roundTripUs, c.againAfterUs / 2));
  EXPECT_EQ(budget.Admit(7, 1200, kTarget, c.roundTripUs, c.againAfterUs).has_value(), c.resentAgain);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ARepeatedRequest,
    ::testing::Values(RepeatCase{"within_the_round_trip_is_on_its_way", 300'000, 100'000, false},
                      RepeatCase{"after_the_round_trip_was_lost_again", 300'000, 350'000, true},
                      // Before any round trip is known: a tenth of a second.
                      RepeatCase{"without_a_round_trip_soon_after", 0, 50'000, false},
                      RepeatCase{"without_a_round_trip_later", 0, 150'000, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvel::remote
