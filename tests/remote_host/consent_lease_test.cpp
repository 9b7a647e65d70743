// The consent lease: what is accepted, and that every answer follows the
// clock rather than what was cleared.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/consent_lease.h"

namespace corvel::remote {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000'000;

struct LeaseFixture : ::testing::Test {
    std::int64_t now = kNow;
    ConsentLeaseStore store{[this] { return now; }};

    static ApprovedConsent Lease(std::wstring session = L"s-1") {
        return {std::move(session), L"reason", L"operator", kNow + 1000, true, true};
    }
};

TEST_F(LeaseFixture, ActivationRefusesIncompleteOrExpiredRecords) {
    struct Case {
        const char* what;
        void (*change)(ApprovedConsent&);
        bool accepted;
    };
    const Case cases[] = {
        {"complete", [](ApprovedConsent&) {}, true},
        {"view only", [](ApprovedConsent& c) { c.allowControl = false; }, true},
        {"no view although control", [](ApprovedConsent& c) { c.allowView = false; }, false},
        {"no session", [](ApprovedConsent& c) { c.sessionId.clear(); }, false},
        {"no reason", [](ApprovedConsent& c) { c.reason.clear(); }, false},
        {"no operator", [](ApprovedConsent& c) { c.operatorName.clear(); }, false},
        {"expires now", [](ApprovedConsent& c) { c.expiresAt = kNow; }, false},
        {"expired", [](ApprovedConsent& c) { c.expiresAt = kNow - 1; }, false},
        {"one microsecond left", [](ApprovedConsent& c) { c.expiresAt = kNow + 1; }, true},
    };
    for (const Case& c : cases) {
        ConsentLeaseStore fresh([this] { return now; });
        ApprovedConsent lease = Lease();
        c.change(lease);
        EXPECT_EQ(fresh.Activate(lease), c.accepted) << c.what;
        EXPECT_EQ(fresh.Current().has_value(), c.accepted) << c.what;
    }
}

TEST_F(LeaseFixture, LapsedLeaseAnswersNoWithoutBeingCleared) {
    ASSERT_TRUE(store.Activate(Lease()));
    now = kNow + 999;
    EXPECT_TRUE(store.IsViewAllowed());
    EXPECT_TRUE(store.IsControlAllowed());
    ASSERT_TRUE(store.Current());
    EXPECT_EQ(store.Current()->sessionId, L"s-1");

    now = kNow + 1000;
    EXPECT_FALSE(store.IsViewAllowed());
    EXPECT_FALSE(store.IsControlAllowed());
    EXPECT_FALSE(store.Current());

    // The lapsed record stays stored: the wall clock set back revives it.
    now = kNow;
    EXPECT_TRUE(store.IsViewAllowed());
}

TEST_F(LeaseFixture, ViewOnlyLeaseRefusesControl) {
    ApprovedConsent lease = Lease();
    lease.allowControl = false;
    ASSERT_TRUE(store.Activate(lease));
    EXPECT_TRUE(store.IsViewAllowed());
    EXPECT_FALSE(store.IsControlAllowed());
}

TEST_F(LeaseFixture, RefusedActivationKeepsTheStoredLeaseAndAcceptedOneReplacesIt) {
    ASSERT_TRUE(store.Activate(Lease(L"first")));
    ApprovedConsent refused = Lease(L"second");
    refused.allowView = false;
    EXPECT_FALSE(store.Activate(refused));
    EXPECT_EQ(store.Current()->sessionId, L"first");

    EXPECT_TRUE(store.Activate(Lease(L"third")));
    EXPECT_EQ(store.Current()->sessionId, L"third");
}

TEST_F(LeaseFixture, ClearDropsTheLeaseAndRepeatsHarmlessly) {
    ASSERT_TRUE(store.Activate(Lease()));
    store.Clear();
    store.Clear();
    EXPECT_FALSE(store.IsViewAllowed());
    EXPECT_FALSE(store.IsControlAllowed());
    EXPECT_FALSE(store.Current());
}

TEST(WallClockTest, ReadsMicrosecondsSince1970) {
    // 2020-01-01 and 2100-01-01 in microseconds bound any machine's clock.
    const std::int64_t now = WallClockNowUs();
    EXPECT_GT(now, 1'577'836'800'000'000);
    EXPECT_LT(now, 4'102'444'800'000'000);
}

}  // namespace
}  // namespace corvel::remote
