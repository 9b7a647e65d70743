// The desktop stream's send rate, adapted to what the viewer reports back:
// RTCP receiver reports (loss, round trip, how far the stream got) and, when
// the viewer sends one, its REMB estimate. Windows-free.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace corvel::remote {

// One report of the viewer about the stream, as it arrived.
struct SendFeedback {
  std::int64_t atMs = 0;  // monotonic, when the report arrived
  double fractionLost = 0;             // 0..1, until a window of reports gives the loss
  std::optional<double> roundTripMs;   // from LSR/DLSR; absent before the first
  // The sender report the round trip answers (its LSR); 0 when not known.
  // Reports that answer the same one measured the path once.
  std::uint32_t roundTripOf = 0;
  std::uint32_t highestSequence = 0;   // extended highest sequence number
  std::int64_t cumulativeLost = 0;
  // The sender's own counters of the stream's media packets when it arrived.
  std::uint64_t packetsSent = 0;
  std::uint64_t bytesSent = 0;
  // The viewer's newest REMB estimate, when it sends them.
  std::optional<std::int64_t> rembBps;
};

struct SendRateLimits {
  std::int64_t minBps = 500'000;
  std::int64_t startBps = 4'000'000;
  std::int64_t maxBps = 12'000'000;
};

// Loss as WebRTC's loss-based rule treats it (clearly over the link's own
// loss in the window of reports: cut), queueing as its delay-based one (two
// round trips in a row 80 ms over the least of the last seconds): on either
// the target drops below what the viewer received, the further the longer
// the queue, and holds until the queue has drained; otherwise it grows by
// 8 % a second (2 % near the rate the link last gave out at), never past
// 1.5 times what was received (an idle screen does not earn headroom it
// never used, nor keeps what it stopped using). Until the first cut every
// report counts: a start above the link is cut at once.
class SendRateController {
 public:
  static constexpr double kHighLoss = 0.10;
  static constexpr double kQueueingOveruseMs = 80;
  static constexpr double kGrowthPerSecond = 0.08;

  explicit SendRateController(SendRateLimits limits = {});

  // New limits keep the target inside them; a new start value only counts
  // before the first report.
  void SetLimits(SendRateLimits limits);
  const SendRateLimits& Limits() const { return limits_; }
  // The target after this report (unchanged when it holds nothing new).
  std::int64_t OnFeedback(const SendFeedback& feedback);
  // The packets take another path: its delay is learnt anew.
  void OnPathChanged();
  std::int64_t TargetBps() const { return target_; }
  // The link has limited the stream at least once.
  bool Congested() const { return lastDecreaseMs_.has_value(); }
  // What the viewer received over the last few reports, once known.
  std::optional<std::int64_t> ReceivedBps() const { return received_; }
  // The newest round trip, and the least of the last seconds.
  std::optional<double> RoundTripMs() const { return lastRoundTripMs_; }

 private:
  struct Report {
    std::int64_t atMs;
    std::uint32_t highestSequence;
    std::int64_t cumulativeLost;
    std::uint64_t packetsSent, bytesSent;
  };
  void UpdateReceived();
  bool NoteRoundTrip(const SendFeedback& feedback);
  std::optional<double> MinRoundTrip() const;
  double LossThreshold() const;
  void Cut(const SendFeedback& feedback, bool lossy, bool queueing, double loss, double queueingMs);
  std::int64_t Clamp(double bps) const;

  SendRateLimits limits_;
  std::int64_t target_;
  bool reported_ = false;
  std::deque<Report> reports_;
  std::optional<std::int64_t> received_, sent_;
  std::optional<double> windowLoss_;
  std::uint32_t windowPackets_ = 0;
  std::optional<double> baselineLoss_;    // the link's own loss, without a queue
  std::optional<double> congestedAtBps_;  // what arrived when the last cut came
  std::deque<std::pair<std::int64_t, double>> roundTrips_;  // (at, ms), newest last
  std::optional<double> lastRoundTripMs_, previousRoundTripMs_, earlierRoundTripMs_;
  std::uint32_t lastRoundTripOf_ = 0;
  std::optional<std::int64_t> lastDecreaseMs_;
  std::optional<double> roundTripAtDecreaseMs_;
  std::int64_t lastUpdateMs_ = 0;
  std::optional<std::int64_t> firstReportMs_;
  std::deque<std::pair<std::int64_t, std::int64_t>> recentUse_;  // (at, received), falling
  bool draining_ = false;
};

}  // namespace corvel::remote
