#include "enrollment/discovery_rules.h"

namespace corvel::enrollment {

namespace {

constexpr std::string_view kPrefix = "CVL-DISCOVERY-1 ";
constexpr std::size_t kIdLength = 48;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<std::string> DiscoveryIdOf(std::string_view payload) {
    if (payload.size() != kPrefix.size() + kIdLength) return std::nullopt;
    if (payload.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    const std::string_view id = payload.substr(kPrefix.size());
    for (char c : id) {
        if (!IsLowerHex(c)) return std::nullopt;
    }
    return std::string(id);
}

std::optional<std::string> AcceptedDiscoveryId(const DiscoveryPacket& packet,
                                               const std::vector<LocalNetwork>& localNetworks,
                                               const std::vector<LocalNetwork>& extraNetworks) {
    std::optional<std::string> id = DiscoveryIdOf(packet.payload);
    if (!id) return std::nullopt;
    if (packet.source == kLoopbackAddress && packet.destination == kLoopbackAddress &&
        packet.ifIndex != 0) {
        return id;
    }
    if (!IsValidUnicast(packet.source) || packet.ifIndex == 0) return std::nullopt;
    for (const LocalNetwork& n : localNetworks) {
        if (n.ifIndex != packet.ifIndex) continue;
        if (packet.destination != n.address && packet.destination != BroadcastAddress(n)) continue;
        if (CidrContains(packet.source, n)) return id;
        if (IsPrivateIpv4(packet.source)) {
            for (const LocalNetwork& e : extraNetworks) {
                if (CidrContains(packet.source, e)) return id;
            }
        }
    }
    return std::nullopt;
}

std::string DiscoveryOfferBody(std::string_view discoveryId) {
    std::string body = "{\"discoveryId\":\"";
    body += discoveryId;
    body += "\"}";
    return body;
}

void OfferAdmission::Roll(std::uint64_t now) {
    if (now - windowStart_ >= kWindowMs) {
        windowStart_ = now;
        seen_.clear();
        offersStarted_ = 0;
    }
}

bool OfferAdmission::Admit(const std::string& discoveryId, std::size_t offersInFlight) {
    if (WindowFull()) return false;
    if (seen_.count(discoveryId) != 0) return false;
    if (offersInFlight >= kMaxInFlight) return false;
    seen_.insert(discoveryId);
    ++offersStarted_;
    return true;
}

}  // namespace corvel::enrollment
