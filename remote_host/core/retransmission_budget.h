// What the retransmission sender keeps and resends: its history follows the
// round trip the viewer's reports give, its resends share the link with the
// stream they repair. Windows-free, with no clock of its own: times come in
// as microseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvel::remote {

// How long sent packets are kept for the viewer's requests. A lost packet
// can be asked for again a round trip after the first request: kept for
// three round trips, never less than a second nor more than five.
class RetransmissionHistory {
 public:
  static constexpr unsigned kMinMs = 1000;
  static constexpr unsigned kMaxMs = 5000;

  // One measured round trip. Gives the history to set when it has moved
  // far enough from the one set last; Applied says it was set.
  std::optional<unsigned> OnRoundTrip(double roundTripMs);
  void Applied(unsigned ms) { appliedMs_ = ms; }
  // The round trip a resend takes to reach the viewer, in microseconds: a
  // queue that grows is followed at once, one that drains slowly.
  std::int64_t RoundTripUs() const { return roundTripUs_; }

 private:
  double smoothedMs_ = 0;
  std::int64_t roundTripUs_ = 0;
  unsigned appliedMs_ = 0;
};

// Whether a requested packet is resent, and when. A burst of requests goes
// out at half the stream's target at most (300 kbit/s at least); what would
// wait longer than a request is worth is left for the viewer's next request.
// A packet asked for again within a round trip of its last resend is still
// on its way (the viewer repeats requests on its own clock): not resent.
class RetransmissionBudget {
 public:
  static constexpr double kTargetShare = 0.5;
  static constexpr std::int64_t kMinBps = 300'000;
  static constexpr std::int64_t kMinResendIntervalUs = 100'000;
  static constexpr std::int64_t kBurstUs = 20'000;
  static constexpr std::int64_t kBacklogUs = 500'000;

  // The packet of original sequence `sequence` is asked for at `nowUs`:
  // nothing when it is not to be resent, else how long to hold it first.
  std::optional<std::int64_t> Admit(std::uint16_t sequence, std::size_t bytes, std::int64_t targetBps,
                                    std::int64_t roundTripUs, std::int64_t nowUs);

 private:
  std::int64_t nextUs_ = 0;        // when what was resent so far has left at the rate
  std::int64_t burstStartUs_ = 0;
  std::vector<std::int64_t> lastResendUs_;  // by original sequence
};

}  // namespace corvel::remote
