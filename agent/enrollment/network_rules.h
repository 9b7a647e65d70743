// Address arithmetic for LAN discovery: which IPv4 networks the server
// listens for, and the extra networks an administrator may list.
// Addresses and masks are host-order 32-bit numbers (first octet highest).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::enrollment {

struct LocalNetwork {
    std::uint32_t address = 0;  // own address (local) or network address (extra)
    std::uint32_t mask = 0;
    std::uint32_t ifIndex = 0;  // 0 for an extra network
};

inline bool operator==(const LocalNetwork& a, const LocalNetwork& b) {
    return a.address == b.address && a.mask == b.mask && a.ifIndex == b.ifIndex;
}

inline std::uint32_t NetworkAddress(const LocalNetwork& n) { return n.address & n.mask; }
inline std::uint32_t BroadcastAddress(const LocalNetwork& n) { return ~n.mask | n.address; }

// prefixLength 0..32.
std::uint32_t MaskForPrefix(unsigned prefixLength);

class DiscoveryNetworkError : public std::runtime_error {
public:
    DiscoveryNetworkError();
};

bool IsValidUnicast(std::uint32_t address);
bool IsPrivateIpv4(std::uint32_t address);
bool CidrContains(std::uint32_t address, const LocalNetwork& network);
bool ParseIpv4(std::string_view text, std::uint32_t& out);

// Throws std::runtime_error with the text of the first broken rule.
std::vector<LocalNetwork> ParseExtraCidrs(std::string_view text);
bool ExtraCidrsValid(std::string_view text) noexcept;

// One adapter as the IP helper reports it, reduced to what the rules read.
struct AdapterUnicast {
    std::uint32_t address = 0;
    unsigned prefixLength = 0;
    bool preferred = false;  // duplicate-address state "preferred"
};

struct AdapterEntry {
    std::uint32_t ifIndex = 0;
    bool operUp = false;
    std::uint32_t ifType = 0;
    std::vector<AdapterUnicast> unicast;
};

constexpr std::uint32_t kIfTypeEthernet = 6;
constexpr std::uint32_t kIfTypeIeee80211 = 71;

// The usable networks among the adapters, in adapter and address order.
std::vector<LocalNetwork> UsableNetworks(const std::vector<AdapterEntry>& adapters);

}  // namespace corvel::enrollment
