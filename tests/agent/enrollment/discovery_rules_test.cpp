#include "enrollment/discovery_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::enrollment {
namespace {

constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDatagram = "CVL-DISCOVERY-1 " + kId;

TEST(DiscoveryDatagram, OnlyTheExactFormIsAccepted) {
    std::string upper = kDatagram;
    upper[40] = 'A';
    std::string nul = kDatagram;
    nul[20] = '\0';
    struct Case {
        const char* name;
        std::string payload;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", kDatagram, true},
        {"upper-case hex digit", upper, false},
        {"47 id characters", kDatagram.substr(0, 63), false},
        {"49 id characters", kDatagram + "0", false},
        {"no blank after the prefix", "CVL-DISCOVERY-1" + kId + "0", false},
        {"other version", "CVL-DISCOVERY-2 " + kId, false},
        {"lower-case prefix", "cvl-discovery-1 " + kId, false},
        {"non-hex letter", "CVL-DISCOVERY-1 " + std::string(47, 'a') + "g", false},
        {"NUL inside the id", nul, false},
        {"trailing newline instead of a digit", kDatagram.substr(0, 63) + "\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        const auto id = DiscoveryIdOf(c.payload);
        EXPECT_EQ(id.has_value(), c.accepted) << c.name;
        if (id) {
            EXPECT_EQ(*id, kId) << c.name;
        }
    }
}

TEST(DiscoveryOffer, BodyCarriesTheIdAlone) {
    EXPECT_EQ(DiscoveryOfferBody(kId), "{\"discoveryId\":\"" + kId + "\"}");
}

// The server: 192.168.1.20/24 on interface 7, 10.0.0.9/8 on interface 3.
class AcceptanceTest : public ::testing::Test {
protected:
    const std::vector<LocalNetwork> local{{Ip(192, 168, 1, 20), 0xFFFFFF00u, 7}, {Ip(10, 0, 0, 9), 0xFF000000u, 3}};
    const std::vector<LocalNetwork> extra{{Ip(172, 20, 0, 0), 0xFFFF0000u, 0}};

    bool Accepted(std::uint32_t source, std::uint32_t destination, std::uint32_t ifIndex,
                  const std::vector<LocalNetwork>& extraNetworks, const std::string& payload = kDatagram) const {
        return AcceptedDiscoveryId(DiscoveryPacket{payload, source, destination, ifIndex}, local, extraNetworks)
            .has_value();
    }
};

TEST_F(AcceptanceTest, Table) {
    const std::vector<LocalNetwork> noExtra;
    const std::vector<LocalNetwork> extra108{{Ip(10, 8, 0, 0), 0xFFFF0000u, 0}};
    struct Case {
        const char* name;
        std::uint32_t source, destination, ifIndex;
        const std::vector<LocalNetwork>* extraNetworks;
        bool accepted;
    };
    const std::uint32_t loop = Ip(127, 0, 0, 1);
    const std::uint32_t own = Ip(192, 168, 1, 20);
    const std::uint32_t bcast = Ip(192, 168, 1, 255);
    const Case cases[] = {
        {"loopback", loop, loop, 1, &noExtra, true},
        {"loopback without packet information", loop, loop, 0, &noExtra, false},
        {"loopback to another loopback address", loop, Ip(127, 0, 0, 2), 1, &noExtra, false},
        {"other loopback source", Ip(127, 0, 0, 2), loop, 1, &noExtra, false},
        {"directed broadcast", Ip(192, 168, 1, 30), bcast, 7, &noExtra, true},
        {"own address", Ip(192, 168, 1, 30), own, 7, &noExtra, true},
        {"limited broadcast", Ip(192, 168, 1, 30), 0xFFFFFFFFu, 7, &noExtra, false},
        {"wrong interface", Ip(192, 168, 1, 30), bcast, 3, &noExtra, false},
        {"interface 0", Ip(192, 168, 1, 30), own, 0, &noExtra, false},
        {"to another host of the network", Ip(192, 168, 1, 30), Ip(192, 168, 1, 21), 7, &noExtra, false},
        {"to the network address", Ip(192, 168, 1, 30), Ip(192, 168, 1, 0), 7, &noExtra, false},
        {"sender is the broadcast address", bcast, own, 7, &noExtra, false},
        {"sender is the network address", Ip(192, 168, 1, 0), own, 7, &noExtra, false},
        {"sender is link-local", Ip(169, 254, 1, 1), own, 7, &noExtra, false},
        {"sender is loopback on a real interface", loop, own, 7, &noExtra, false},
        {"sender off the network", Ip(192, 168, 2, 30), own, 7, &noExtra, false},
        {"extra private network", Ip(10, 8, 0, 5), own, 7, &extra108, true},
        {"extra network to the directed broadcast", Ip(10, 8, 0, 5), bcast, 7, &extra108, true},
        {"without the extra network", Ip(10, 8, 0, 5), own, 7, &noExtra, false},
        {"outside the extra network", Ip(10, 9, 0, 5), own, 7, &extra108, false},
        {"extra network's broadcast address as sender", Ip(10, 8, 255, 255), own, 7, &extra108, false},
        // The second network matches the sender itself on interface 3.
        {"second local network", Ip(10, 200, 1, 1), Ip(10, 0, 0, 9), 3, &noExtra, true},
        {"second network's address on the first interface", Ip(10, 200, 1, 1), Ip(10, 0, 0, 9), 7, &noExtra, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Accepted(c.source, c.destination, c.ifIndex, *c.extraNetworks), c.accepted) << c.name;
    }
}

TEST_F(AcceptanceTest, PublicSenderIsNeverTakenFromAnExtraNetwork) {
    // Extra networks are private by construction; a public sender must be on
    // the local network itself. A hand-made public "extra" entry shows the
    // private test is applied to the sender.
    const std::vector<LocalNetwork> publicExtra{{Ip(20, 0, 0, 0), 0xFF000000u, 0}};
    EXPECT_FALSE(Accepted(Ip(20, 1, 2, 3), Ip(192, 168, 1, 20), 7, publicExtra));
}

TEST_F(AcceptanceTest, MalformedPayloadIsDroppedEvenOnLoopback) {
    EXPECT_FALSE(Accepted(Ip(127, 0, 0, 1), Ip(127, 0, 0, 1), 1, extra, kDatagram + "0"));
    EXPECT_FALSE(Accepted(Ip(192, 168, 1, 30), Ip(192, 168, 1, 20), 7, extra, kDatagram.substr(1)));
}

TEST_F(AcceptanceTest, NoLocalNetworksLeavesOnlyLoopback) {
    const std::vector<LocalNetwork> none;
    const DiscoveryPacket lan{kDatagram, Ip(192, 168, 1, 30), Ip(192, 168, 1, 20), 7};
    const DiscoveryPacket loop{kDatagram, Ip(127, 0, 0, 1), Ip(127, 0, 0, 1), 1};
    EXPECT_FALSE(AcceptedDiscoveryId(lan, none, extra));
    EXPECT_TRUE(AcceptedDiscoveryId(loop, none, none));
}

std::string IdNumber(int n) {
    std::string id = std::to_string(n);
    return std::string(48 - id.size(), '0') + id;
}

TEST(OfferAdmission, SameIdOncePerWindow) {
    OfferAdmission admission(1000);
    EXPECT_TRUE(admission.Admit(kId, 0));
    EXPECT_FALSE(admission.Admit(kId, 0));
    admission.Roll(1000 + 59999);
    EXPECT_FALSE(admission.Admit(kId, 0));
    admission.Roll(1000 + 60000);
    EXPECT_TRUE(admission.Admit(kId, 0));
    EXPECT_EQ(admission.OffersStarted(), 1u);
}

TEST(OfferAdmission, NewWindowStartsWhenTheOldOneIsSeen) {
    // The next window starts at the pass that noticed the end, not at a
    // fixed 60 s grid.
    OfferAdmission admission(0);
    admission.Admit(kId, 0);
    admission.Roll(90000);
    EXPECT_TRUE(admission.Admit(kId, 0));
    admission.Roll(120000);  // only 30 s into the new window
    EXPECT_FALSE(admission.Admit(kId, 0));
    admission.Roll(150000);
    EXPECT_TRUE(admission.Admit(kId, 0));
}

TEST(OfferAdmission, BusyTaskSlotsDropWithoutRecording) {
    OfferAdmission admission(0);
    EXPECT_FALSE(admission.Admit(kId, 8));
    EXPECT_EQ(admission.OffersStarted(), 0u);
    EXPECT_TRUE(admission.Admit(kId, 7));  // the resend gets through once a slot is free
    EXPECT_FALSE(admission.Admit(kId, 0));
}

TEST(OfferAdmission, AtMost1200OffersPerWindow) {
    OfferAdmission admission(0);
    for (int i = 0; i < 1200; ++i) ASSERT_TRUE(admission.Admit(IdNumber(i), 0)) << i;
    EXPECT_TRUE(admission.WindowFull());
    EXPECT_FALSE(admission.Admit(IdNumber(1200), 0));
    admission.Roll(60000);
    EXPECT_FALSE(admission.WindowFull());
    EXPECT_TRUE(admission.Admit(IdNumber(1200), 0));
}

TEST(OfferAdmission, TickCountNearItsTopStillRolls) {
    const std::uint64_t start = ~std::uint64_t{0} - 10000;
    OfferAdmission admission(start);
    admission.Admit(kId, 0);
    admission.Roll(start + 10000);
    EXPECT_FALSE(admission.Admit(kId, 0));
    admission.Roll(start + 60000);  // wraps round
    EXPECT_TRUE(admission.Admit(kId, 0));
}

}  // namespace
}  // namespace corvel::enrollment
