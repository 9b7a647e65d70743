#include "core/send_rate_controller.h"

#include <algorithm>
#include <cmath>

namespace corvel::remote {

namespace {

// What was received is measured over at least this much time; in the first
// seconds over less, so that a start above the link is seen at once, and
// from each cut on, so that the next looks at what the last one left.
constexpr std::int64_t kReceivedWindowMs = 2000;
constexpr std::int64_t kStartPhaseMs = 8000;
constexpr std::int64_t kStartWindowMs = 500;
constexpr std::uint32_t kStartWindowPackets = 20;
constexpr std::int64_t kReportHistoryMs = 3000;
// After a cut, the next one waits at least this long (and a round trip).
constexpr double kMinDecreaseIntervalMs = 500;
constexpr double kReceivedHeadroom = 1.5;
constexpr double kReceivedHeadroomBps = 100'000;
// A cut goes this far under what was received, and further for a longer
// queue, so that the queue is gone in about kDrainMs.
constexpr double kDecreaseToReceived = 0.85;
constexpr double kDeepestDecreaseToReceived = 0.5;
constexpr double kDrainMs = 1000;
// A round trip falling by more than this from one report to the next: a
// queue is still draining.
constexpr double kFallingRttMs = 10;
// Before the first cut: three round trips in a row, each longer than the
// last and this much over the first, are a queue building up.
constexpr double kRisingRttMs = 40;
constexpr double kNearLinkShare = 0.8;
constexpr double kNearLinkGrowthPerSecond = 0.02;
constexpr double kFreedLinkFactor = 1.5;
// The least round trip is taken over this long: a path whose delay rose
// for good (another route, a relay) is learnt again, a queue is not.
constexpr std::int64_t kMinRoundTripWindowMs = 10'000;
// The link's own loss, learnt while nothing queues; loss clearly above it
// (by this much at least, more on fewer packets) is overflow.
constexpr double kLossOverBaseline = 0.02;
constexpr double kLossDeviations = 2;
constexpr double kBaselineWeight = 0.1;
// What arrives, against what went out over the same reports, under which
// the rest is queueing.
constexpr double kOverrunShare = 0.75;
// A target that the stream stopped using is given up this fast, once it
// has not used it for this long (typing between scrolls keeps it).
constexpr double kUnusedDecayPerSecond = 0.08;
constexpr std::int64_t kUseMemoryMs = 10'000;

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
  sent_.reset();
  windowLoss_.reset();
  windowPackets_ = 0;
  if (reports_.size() < 2) return;
  const Report& first = reports_.front();
  const Report& last = reports_.back();
  const std::int64_t spanMs = last.atMs - first.atMs;
  const std::uint32_t packets = last.highestSequence - first.highestSequence;
  const bool starting = firstReportMs_ && last.atMs - *firstReportMs_ < kStartPhaseMs;
  if (starting ? spanMs < kStartWindowMs || packets < kStartWindowPackets : spanMs < kReceivedWindowMs) return;
  const std::int64_t lost = std::max<std::int64_t>(0, last.cumulativeLost - first.cumulativeLost);
  const double receivedPackets = std::max<double>(0, static_cast<double>(packets) - static_cast<double>(lost));
  if (packets > 0) {
    windowLoss_ = std::min(1.0, static_cast<double>(lost) / static_cast<double>(packets));
    windowPackets_ = packets;
  }
  const std::uint64_t sentPackets = last.packetsSent - first.packetsSent;
  if (sentPackets == 0 || last.packetsSent < first.packetsSent || last.bytesSent < first.bytesSent) return;
  const double bytesPerPacket = static_cast<double>(last.bytesSent - first.bytesSent) / static_cast<double>(sentPackets);
  received_ = static_cast<std::int64_t>(receivedPackets * bytesPerPacket * 8.0 * 1000.0 / static_cast<double>(spanMs));
  sent_ = static_cast<std::int64_t>(static_cast<double>(last.bytesSent - first.bytesSent) * 8.0 * 1000.0 /
                                    static_cast<double>(spanMs));
}

bool SendRateController::NoteRoundTrip(const SendFeedback& f) {
  if (!f.roundTripMs) return false;
  if (f.roundTripOf != 0 && f.roundTripOf == lastRoundTripOf_) return false;
  lastRoundTripOf_ = f.roundTripOf;
  earlierRoundTripMs_ = previousRoundTripMs_;
  previousRoundTripMs_ = lastRoundTripMs_;
  lastRoundTripMs_ = f.roundTripMs;
  roundTrips_.emplace_back(f.atMs, *f.roundTripMs);
  while (roundTrips_.size() > 1 && roundTrips_.front().first < f.atMs - kMinRoundTripWindowMs) roundTrips_.pop_front();
  return true;
}

std::optional<double> SendRateController::MinRoundTrip() const {
  if (roundTrips_.empty()) return std::nullopt;
  double least = roundTrips_.front().second;
  for (const auto& [at, ms] : roundTrips_) least = std::min(least, ms);
  return least;
}

double SendRateController::LossThreshold() const {
  if (!baselineLoss_) return kHighLoss;
  const double b = *baselineLoss_;
  const double spread = std::sqrt(b * (1 - b) / std::max<double>(1, windowPackets_));
  return std::min(kHighLoss, b + std::max(kLossOverBaseline, kLossDeviations * spread));
}

void SendRateController::OnPathChanged() {
  roundTrips_.clear();
  lastRoundTripMs_.reset();
  previousRoundTripMs_.reset();
  earlierRoundTripMs_.reset();
  lastRoundTripOf_ = 0;
  roundTripAtDecreaseMs_.reset();
  draining_ = false;
}

void SendRateController::Cut(const SendFeedback& f, bool lossy, bool queueing, double loss, double queueingMs) {
  const double target = static_cast<double>(target_);
  double next = target;
  if (received_) {
    const double received = static_cast<double>(*received_);
    const double depth = std::clamp(1.0 - queueingMs / kDrainMs, kDeepestDecreaseToReceived, kDecreaseToReceived);
    if (queueing) next = std::min(next, depth * received);
    if (lossy) next = std::min(next, kDecreaseToReceived * received);
  } else {
    // The first reports: what gets through is all that is known.
    if (queueing) next = std::min(next, (Congested() ? kDecreaseToReceived : kDeepestDecreaseToReceived) * target);
    if (lossy && !Congested()) next = std::min(next, kDecreaseToReceived * (1.0 - loss) * target);
  }
  // Loss with a stream cut to what arrives: a queue that overflows shows as
  // loss, not as delay.
  if (lossy) next = std::min(next, target * (1.0 - 0.5 * loss));
  target_ = Clamp(next);
  if (received_) congestedAtBps_ = static_cast<double>(*received_);
  if (f.atMs - *firstReportMs_ < kStartPhaseMs)
    while (reports_.size() > 1) reports_.pop_front();
  lastDecreaseMs_ = f.atMs;
  roundTripAtDecreaseMs_ = lastRoundTripMs_;
  draining_ = true;
}

std::int64_t SendRateController::OnFeedback(const SendFeedback& f) {
  const bool fresh = reports_.empty() || f.highestSequence != reports_.back().highestSequence ||
                     f.cumulativeLost != reports_.back().cumulativeLost;
  if (fresh) {
    // A sequence that runs backwards is another stream: start measuring anew.
    if (!reports_.empty() && static_cast<std::int32_t>(f.highestSequence - reports_.back().highestSequence) < 0)
      reports_.clear();
    if (!firstReportMs_) firstReportMs_ = f.atMs;
    reports_.push_back({f.atMs, f.highestSequence, f.cumulativeLost, f.packetsSent, f.bytesSent});
    while (reports_.size() > 2 && reports_.back().atMs - reports_[1].atMs >= kReportHistoryMs) reports_.pop_front();
    UpdateReceived();

    const bool newRoundTrip = NoteRoundTrip(f);
    const double elapsedMs =
        reported_ ? static_cast<double>(std::max<std::int64_t>(0, f.atMs - lastUpdateMs_)) : 0.0;
    reported_ = true;
    lastUpdateMs_ = f.atMs;
    double queueingMs = 0;
    if (const auto least = MinRoundTrip()) {
      // Two round trips in a row: one key frame's burst is no standing queue.
      queueingMs = std::min(*lastRoundTripMs_, previousRoundTripMs_.value_or(*lastRoundTripMs_)) - *least;
    }
    // Loss over the window, not the report's own fraction: a report sent
    // with a retransmission request covers a few packets only.
    const double loss = windowLoss_.value_or(f.fractionLost);
    const bool lossy = loss > LossThreshold();
    const bool rising = !Congested() && earlierRoundTripMs_ && *previousRoundTripMs_ > *earlierRoundTripMs_ &&
                        *lastRoundTripMs_ > *previousRoundTripMs_ &&
                        *lastRoundTripMs_ - *earlierRoundTripMs_ > kRisingRttMs;
    // Far less arrives than went out, and it was not lost: it queues (seen
    // before any round trip is, and behind a router that never drops).
    const double arriving = received_ && sent_ && *sent_ > 0 && (!lastDecreaseMs_ || reports_.front().atMs >= *lastDecreaseMs_)
                                ? static_cast<double>(*received_) / ((1.0 - loss) * static_cast<double>(*sent_))
                                : 1.0;
    const bool overrun = arriving < kOverrunShare;
    if (overrun) queueingMs = std::max(queueingMs, kDrainMs * (1.0 - arriving));
    const bool queueing = queueingMs > kQueueingOveruseMs || rising || overrun;
    if (lossy || queueing) {
      const double waitMs = std::max(kMinDecreaseIntervalMs, lastRoundTripMs_.value_or(0));
      // Against the round trip of the last cut: a queue that merely stays
      // is held, not cut again (what is received follows the cut target
      // down, so each such cut would go lower than the last).
      const bool queueGrowing = !roundTripAtDecreaseMs_ || !lastRoundTripMs_ ||
                                *lastRoundTripMs_ > *roundTripAtDecreaseMs_ + kFallingRttMs;
      const bool mayCut = !lastDecreaseMs_ || (static_cast<double>(f.atMs - *lastDecreaseMs_) >= waitMs &&
                                               (lossy || queueGrowing));
      if (mayCut) Cut(f, lossy, queueing, loss, std::max(queueingMs, rising ? kQueueingOveruseMs : 0.0));
    } else if (draining_ && (queueingMs > kQueueingOveruseMs / 2 ||
                             (newRoundTrip && previousRoundTripMs_ &&
                              *lastRoundTripMs_ < *previousRoundTripMs_ - kFallingRttMs))) {
      // The queue a cut left behind is still draining (which also shows the
      // true least round trip when the first reports came with a queue): hold.
    } else if (received_) {
      draining_ = false;
      roundTripAtDecreaseMs_.reset();
      // Near the rate the link last gave out at, growth slows; well past it
      // the link has freed up.
      if (congestedAtBps_ && static_cast<double>(target_) > kFreedLinkFactor * *congestedAtBps_)
        congestedAtBps_.reset();
      const double growth = congestedAtBps_ && static_cast<double>(target_) > kNearLinkShare * *congestedAtBps_
                                ? kNearLinkGrowthPerSecond
                                : kGrowthPerSecond;
      const double target = static_cast<double>(target_);
      const double used = kReceivedHeadroom * static_cast<double>(*received_) + kReceivedHeadroomBps;
      double next = target * std::pow(1.0 + growth, elapsedMs / 1000.0);
      next = std::min(next, std::max(target, used));
      while (!recentUse_.empty() && recentUse_.front().first < f.atMs - kUseMemoryMs) recentUse_.pop_front();
      while (!recentUse_.empty() && recentUse_.back().second <= *received_) recentUse_.pop_back();
      recentUse_.emplace_back(f.atMs, *received_);
      const double usedLately =
          kReceivedHeadroom * static_cast<double>(recentUse_.front().second) + kReceivedHeadroomBps;
      if (target > usedLately)
        next = std::max(usedLately, target * std::pow(1.0 - kUnusedDecayPerSecond, elapsedMs / 1000.0));
      target_ = Clamp(next);
    }
    // The link's own loss: from windows after the last cut with no queue
    // that could have overflowed.
    if (windowLoss_ && !lossy && !draining_ && queueingMs < kQueueingOveruseMs / 2 &&
        (!lastDecreaseMs_ || reports_.front().atMs >= *lastDecreaseMs_))
      baselineLoss_ = baselineLoss_ ? *baselineLoss_ + kBaselineWeight * (*windowLoss_ - *baselineLoss_) : *windowLoss_;
  }
  if (f.rembBps) target_ = std::min(target_, Clamp(static_cast<double>(*f.rembBps)));
  return target_;
}

}  // namespace corvel::remote
