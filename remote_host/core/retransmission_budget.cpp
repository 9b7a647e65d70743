#include "core/retransmission_budget.h"

#include <algorithm>
#include <limits>

namespace corvel::remote {

namespace {

constexpr double kHistoryRoundTrips = 3;
constexpr double kRoundTripWeight = 0.25;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::optional<unsigned> RetransmissionHistory::OnRoundTrip(double roundTripMs) {
  smoothedMs_ = smoothedMs_ == 0 ? roundTripMs : smoothedMs_ + kRoundTripWeight * (roundTripMs - smoothedMs_);
  const double rtt = std::max(roundTripMs, smoothedMs_);
  roundTripUs_ = static_cast<std::int64_t>(rtt * 1000);
  const unsigned history = std::clamp(static_cast<unsigned>(kHistoryRoundTrips * rtt), kMinMs, kMaxMs);
  // Small moves are not worth reconfiguring the sender for.
  if (appliedMs_ != 0 && history < appliedMs_ * 6 / 5 && history > appliedMs_ * 5 / 6) return std::nullopt;
  return history;
}

std::optional<std::int64_t> RetransmissionBudget::Admit(std::uint16_t sequence, std::size_t bytes,
                                                        std::int64_t targetBps, std::int64_t roundTripUs,
                                                        std::int64_t nowUs) {
  const std::int64_t rate =
      std::max<std::int64_t>(kMinBps, static_cast<std::int64_t>(kTargetShare * static_cast<double>(targetBps)));
  if (lastResendUs_.empty()) lastResendUs_.assign(1u << 16, kNever);
  const std::int64_t resendAfter = std::max(kMinResendIntervalUs, roundTripUs);
  const std::int64_t last = lastResendUs_[sequence];
  if (last != kNever && nowUs - last < resendAfter) return std::nullopt;
  if (nextUs_ <= nowUs) {
    nextUs_ = nowUs;
    burstStartUs_ = nowUs;
  }
  if (nowUs - burstStartUs_ > kBacklogUs) return std::nullopt;
  const std::int64_t wait = std::max<std::int64_t>(0, nextUs_ - nowUs - kBurstUs);
  nextUs_ += static_cast<std::int64_t>(bytes) * 8 * 1'000'000 / rate;
  lastResendUs_[sequence] = nowUs + wait;
  return wait;
}

}  // namespace corvel::remote
