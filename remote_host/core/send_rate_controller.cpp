#include "core/send_rate_controller.h"

#include <algorithm>
#include <cmath>

namespace corvel::remote {

namespace {

// What was received is measured over at least this much time (reports come
// about once a second, and their arrival is only seen at a poll).
constexpr std::int64_t kReceivedWindowMs = 2000;
constexpr std::int64_t kReportHistoryMs = 3000;
// After a cut, the next one waits at least this long (and a round trip).
constexpr double kMinDecreaseIntervalMs = 500;
constexpr double kReceivedHeadroom = 1.5;
constexpr double kReceivedHeadroomBps = 100'000;
constexpr double kDecreaseToReceived = 0.85;
// A round trip falling by more than this from one report to the next: a
// queue is still draining.
constexpr double kFallingRttMs = 10;
constexpr double kNearLinkShare = 0.8;
constexpr double kNearLinkGrowthPerSecond = 0.02;
constexpr double kFreedLinkFactor = 1.5;
// How long a cut's rate counts as the link's: a wrong estimate (a burst of
// retransmissions) must not hold growth back for long.
constexpr std::int64_t kNearLinkMemoryMs = 10'000;

}  // namespace

SendRateController::SendRateController(SendRateLimits limits) : limits_(limits), target_(0) {
  target_ = Clamp(static_cast<double>(limits_.startBps));
}

void SendRateController::SetLimits(SendRateLimits limits) {
  if (limits.minBps > limits.maxBps) return;
  limits_ = limits;
  target_ = Clamp(static_cast<double>(reported_ ? target_ : limits_.startBps));
}

std::int64_t SendRateController::Clamp(double bps) const {
  if (!(bps == bps)) bps = static_cast<double>(limits_.minBps);  // NaN
  return static_cast<std::int64_t>(
      std::clamp(bps, static_cast<double>(limits_.minBps), static_cast<double>(limits_.maxBps)));
}

void SendRateController::UpdateReceived() {
  received_.reset();
  windowLoss_.reset();
  if (reports_.size() < 2) return;
  const Report& first = reports_.front();
  const Report& last = reports_.back();
  const std::int64_t spanMs = last.atMs - first.atMs;
  if (spanMs < kReceivedWindowMs) return;
  const std::uint32_t packets = last.highestSequence - first.highestSequence;
  const std::int64_t lost = std::max<std::int64_t>(0, last.cumulativeLost - first.cumulativeLost);
  const double receivedPackets = std::max<double>(0, static_cast<double>(packets) - static_cast<double>(lost));
  if (packets > 0) windowLoss_ = std::min(1.0, static_cast<double>(lost) / static_cast<double>(packets));
  const std::uint64_t sentPackets = last.packetsSent - first.packetsSent;
  if (sentPackets == 0 || last.packetsSent < first.packetsSent || last.bytesSent < first.bytesSent) return;
  const double bytesPerPacket = static_cast<double>(last.bytesSent - first.bytesSent) / static_cast<double>(sentPackets);
  received_ = static_cast<std::int64_t>(receivedPackets * bytesPerPacket * 8.0 * 1000.0 / static_cast<double>(spanMs));
}

std::int64_t SendRateController::OnFeedback(const SendFeedback& f) {
  const bool fresh = reports_.empty() || f.highestSequence != reports_.back().highestSequence ||
                     f.cumulativeLost != reports_.back().cumulativeLost;
  if (fresh) {
    // A sequence that runs backwards is another stream: start measuring anew.
    if (!reports_.empty() && static_cast<std::int32_t>(f.highestSequence - reports_.back().highestSequence) < 0)
      reports_.clear();
    // The report left the viewer before this poll saw it: the sender's
    // counters of the poll before are the nearer match.
    const std::uint64_t packets = previousPoll_ ? previousPoll_->first : f.packetsSent;
    const std::uint64_t bytes = previousPoll_ ? previousPoll_->second : f.bytesSent;
    reports_.push_back({f.atMs, f.highestSequence, f.cumulativeLost, packets, bytes});
    while (reports_.size() > 2 && reports_.back().atMs - reports_[1].atMs >= kReportHistoryMs) reports_.pop_front();
    UpdateReceived();
  }

  if (fresh && reported_) {
    const double elapsedMs = static_cast<double>(std::max<std::int64_t>(0, f.atMs - lastUpdateMs_));
    lastUpdateMs_ = f.atMs;
    double queueingMs = 0;
    if (f.roundTripMs) {
      minRoundTripMs_ = minRoundTripMs_ ? std::min(*minRoundTripMs_, *f.roundTripMs) : *f.roundTripMs;
      // Two reports in a row: one key frame's burst is no standing queue.
      queueingMs = std::min(*f.roundTripMs, lastRoundTripMs_.value_or(*f.roundTripMs)) - *minRoundTripMs_;
    }
    // Loss over the window, not the report's own fraction: a report sent
    // with a retransmission request covers a few packets only.
    const double loss = windowLoss_.value_or(f.fractionLost);
    const bool lossy = loss > kHighLoss;
    const bool queueing = queueingMs > kQueueingOveruseMs;
    if (lossy || queueing) {
      const double waitMs = std::max(kMinDecreaseIntervalMs, f.roundTripMs.value_or(0));
      // Against the round trip of the last cut: a queue that merely stays
      // is held, not cut again (what is received follows the cut target
      // down, so each such cut would go lower than the last).
      const bool queueGrowing =
          !roundTripAtDecreaseMs_ || !f.roundTripMs || *f.roundTripMs > *roundTripAtDecreaseMs_ + kFallingRttMs;
      const bool mayCut = !lastDecreaseMs_ || (static_cast<double>(f.atMs - *lastDecreaseMs_) >= waitMs &&
                                               (lossy || queueGrowing));
      if (mayCut) {
        double next = static_cast<double>(target_);
        if (queueing && received_) next = std::min(next, kDecreaseToReceived * static_cast<double>(*received_));
        // Loss with a stream cut to what arrives: a queue that overflows
        // shows as loss, not as delay.
        if (lossy) next = std::min(next, static_cast<double>(target_) * (1.0 - 0.5 * loss));
        if (lossy && received_) next = std::min(next, kDecreaseToReceived * static_cast<double>(*received_));
        if (queueing && !received_) next = std::min(next, kDecreaseToReceived * static_cast<double>(target_));
        target_ = Clamp(next);
        if (received_) congestedAtBps_ = static_cast<double>(*received_);
        lastDecreaseMs_ = f.atMs;
        roundTripAtDecreaseMs_ = f.roundTripMs;
        draining_ = true;
      }
    } else if (draining_ && (queueingMs > kQueueingOveruseMs / 2 ||
                             (f.roundTripMs && lastRoundTripMs_ && *f.roundTripMs < *lastRoundTripMs_ - kFallingRttMs))) {
      // The queue a cut left behind is still draining (which also shows the
      // true least round trip when the first reports came with a queue): hold.
    } else if (received_) {
      draining_ = false;
      roundTripAtDecreaseMs_.reset();
      // Near the rate the link last gave out at, growth slows; well past it
      // the link has freed up.
      if (congestedAtBps_ && (static_cast<double>(target_) > kFreedLinkFactor * *congestedAtBps_ ||
                              f.atMs - *lastDecreaseMs_ > kNearLinkMemoryMs))
        congestedAtBps_.reset();
      const double growth = congestedAtBps_ && static_cast<double>(target_) > kNearLinkShare * *congestedAtBps_
                                ? kNearLinkGrowthPerSecond
                                : kGrowthPerSecond;
      double next = static_cast<double>(target_) * std::pow(1.0 + growth, elapsedMs / 1000.0);
      if (received_)
        next = std::min(next, std::max(static_cast<double>(target_),
                                       kReceivedHeadroom * static_cast<double>(*received_) + kReceivedHeadroomBps));
      target_ = Clamp(next);
    }
    if (f.roundTripMs) lastRoundTripMs_ = f.roundTripMs;
  } else if (fresh) {
    reported_ = true;
    lastUpdateMs_ = f.atMs;
    if (f.roundTripMs) {
      minRoundTripMs_ = f.roundTripMs;
      lastRoundTripMs_ = f.roundTripMs;
    }
  }
  previousPoll_ = std::make_pair(f.packetsSent, f.bytesSent);
  if (f.rembBps) target_ = std::min(target_, Clamp(static_cast<double>(*f.rembBps)));
  return target_;
}

}  // namespace corvel::remote
