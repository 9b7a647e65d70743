// The consent lease: the approval the remote host runs under, with an expiry.
// Showing the desktop and injecting input ask the store at the moment they act.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace corvel::remote {

struct ApprovedConsent {
    std::wstring sessionId;
    std::wstring reason;
    std::wstring operatorName;
    std::int64_t expiresAt = 0;  // microseconds since 1970-01-01 UTC
    bool allowView = false;
    bool allowControl = false;
};

// Microseconds since 1970-01-01 UTC.
using WallClock = std::function<std::int64_t()>;
std::int64_t WallClockNowUs();

class ConsentLeaseStore {
public:
    // The clock is a seam for tests; it must be the same for storing and checking.
    explicit ConsentLeaseStore(WallClock clock = WallClockNowUs);
    ConsentLeaseStore(const ConsentLeaseStore&) = delete;
    ConsentLeaseStore& operator=(const ConsentLeaseStore&) = delete;

    // False (store unchanged) for an incomplete record, one that does not
    // allow viewing, or one that has already expired.
    bool Activate(ApprovedConsent consent);
    void Clear();
    bool IsViewAllowed() const;
    bool IsControlAllowed() const;
    // A copy of the stored lease while it has not expired.
    std::optional<ApprovedConsent> Current() const;

private:
    WallClock clock_;
    mutable std::mutex mutex_;
    std::optional<ApprovedConsent> lease_;
};

}  // namespace corvel::remote
