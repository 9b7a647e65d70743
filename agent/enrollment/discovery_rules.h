// Windows-free decisions of the discovery loop: which datagram is acceptable
// and when an accepted id may start an offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "enrollment/network_rules.h"

namespace corvel::enrollment {

constexpr std::uint16_t kDiscoveryPort = 18947;
constexpr std::size_t kDatagramBufferBytes = 128;
constexpr std::uint32_t kLoopbackAddress = 0x7F000001u;  // 127.0.0.1

struct DiscoveryPacket {
    std::string payload;           // at most 128 bytes
    std::uint32_t source = 0;      // host order
    std::uint32_t destination = 0; // host order, from the packet information
    std::uint32_t ifIndex = 0;
};

// The 48-character id when the payload is exactly a discovery datagram.
std::optional<std::string> DiscoveryIdOf(std::string_view payload);

// Whether the packet came from a sender the server answers for: loopback,
// or a network of the receiving interface (or an extra private network) to
// the server's own or directed broadcast address. The per-window offer cap
// is applied by OfferAdmission.
std::optional<std::string> AcceptedDiscoveryId(const DiscoveryPacket& packet,
                                               const std::vector<LocalNetwork>& localNetworks,
                                               const std::vector<LocalNetwork>& extraNetworks);

// The JSON body of an offer; the id is lower-case hex, so nothing needs escaping.
std::string DiscoveryOfferBody(std::string_view discoveryId);

// The window of seen ids and started offers.
class OfferAdmission {
public:
    static constexpr std::uint64_t kWindowMs = 60000;
    static constexpr std::size_t kOffersPerWindow = 1200;
    static constexpr std::size_t kMaxInFlight = 8;

    explicit OfferAdmission(std::uint64_t now) : windowStart_(now) {}

    // Starts a new window when the current one has run its length.
    void Roll(std::uint64_t now);
    bool WindowFull() const { return offersStarted_ >= kOffersPerWindow; }
    // True when an offer for the id should start now; records it then. A
    // datagram refused for lack of a free task slot leaves no record, so a
    // resend is admitted once a slot is free.
    bool Admit(const std::string& discoveryId, std::size_t offersInFlight);

    std::size_t OffersStarted() const { return offersStarted_; }

private:
    std::uint64_t windowStart_;
    std::size_t offersStarted_ = 0;
    std::unordered_set<std::string> seen_;
};

}  // namespace corvel::enrollment
