#include "core/consent_lease.h"

#include <chrono>
#include <utility>

namespace corvel::remote {

std::int64_t WallClockNowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

ConsentLeaseStore::ConsentLeaseStore(WallClock clock) : clock_(std::move(clock)) {}

bool ConsentLeaseStore::Activate(ApprovedConsent consent) {
    if (consent.sessionId.empty() || consent.reason.empty() || consent.operatorName.empty() ||
        !consent.allowView || consent.expiresAt <= clock_()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lease_ = std::move(consent);
    return true;
}

void ConsentLeaseStore::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lease_.reset();
}

bool ConsentLeaseStore::IsViewAllowed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_ && clock_() < lease_->expiresAt && lease_->allowView;
}

bool ConsentLeaseStore::IsControlAllowed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_ && clock_() < lease_->expiresAt && lease_->allowControl;
}

std::optional<ApprovedConsent> ConsentLeaseStore::Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lease_ && clock_() < lease_->expiresAt) return lease_;
    return std::nullopt;
}

}  // namespace corvel::remote
