#include "enrollment/network_rules.h"

namespace corvel::enrollment {

namespace {

constexpr std::size_t kMaxCidrTextBytes = 512;
constexpr std::size_t kMaxExtraNetworks = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint32_t MaskForPrefix(unsigned prefixLength) {
    if (prefixLength == 0) return 0;  // a shift by 32 is undefined
    if (prefixLength >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - prefixLength);
}

DiscoveryNetworkError::DiscoveryNetworkError()
    : std::runtime_error("无法读取本店网络适配器，请检查网卡状态或指定服务器地址。") {}

bool IsValidUnicast(std::uint32_t address) {
    const std::uint32_t first = address >> 24;
    if (first == 0 || first == 127 || first >= 224) return false;
    return (address & 0xFFFF0000u) != 0xA9FE0000u;  // 169.254.0.0/16
}

bool IsPrivateIpv4(std::uint32_t address) {
    return (address & 0xFF000000u) == 0x0A000000u ||  // 10.0.0.0/8
           (address & 0xFFF00000u) == 0xAC100000u ||  // 172.16.0.0/12
           (address & 0xFFFF0000u) == 0xC0A80000u;    // 192.168.0.0/16
}

bool CidrContains(std::uint32_t address, const LocalNetwork& network) {
    if (!IsValidUnicast(address)) return false;
    if ((address & network.mask) != (network.address & network.mask)) return false;
    if (network.mask == 0xFFFFFFFFu) return true;
    return address != NetworkAddress(network) && address != BroadcastAddress(network);
}

bool ParseIpv4(std::string_view text, std::uint32_t& out) {
    std::uint32_t result = 0;
    unsigned part = 0;
    unsigned digits = 0;
    unsigned dots = 0;
    for (char c : text) {
        if (IsDigit(c)) {
            if (++digits > 3) return false;
            part = part * 10 + static_cast<unsigned>(c - '0');
            if (part > 255) return false;
        } else if (c == '.') {
            if (digits == 0 || ++dots > 3) return false;
            result = (result << 8) | part;
            part = 0;
            digits = 0;
        } else {
            return false;
        }
    }
    if (dots != 3 || digits == 0) return false;
    out = (result << 8) | part;
    return true;
}

std::vector<LocalNetwork> ParseExtraCidrs(std::string_view text) {
    if (text.size() > kMaxCidrTextBytes) throw std::runtime_error("网段配置过长。");
    std::vector<LocalNetwork> networks;
    if (text.empty()) return networks;

    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = text.substr(start, comma - start);
        start = comma + 1;

        const std::size_t slash = item.find('/');
        std::uint32_t address = 0;
        if (slash == std::string_view::npos || !ParseIpv4(item.substr(0, slash), address) ||
            !IsPrivateIpv4(address)) {
            throw std::runtime_error("只允许填写内网IPv4网段，如192.168.2.0/24。");
        }
        const std::string_view prefixText = item.substr(slash + 1);
        if (prefixText.empty() || prefixText.size() > 2 || !IsDigit(prefixText[0]) ||
            (prefixText.size() == 2 && !IsDigit(prefixText[1]))) {
            throw std::runtime_error("网段掩码格式无效。");
        }
        unsigned prefix = 0;
        for (char c : prefixText) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        if (prefix < 8 || prefix > 32) throw std::runtime_error("内网掩码应为8到32。");

        const LocalNetwork network{address, MaskForPrefix(prefix), 0};
        if (address != NetworkAddress(network) || !IsPrivateIpv4(BroadcastAddress(network))) {
            throw std::runtime_error("网段必须完整位于私有地址范围且使用网络地址。");
        }
        networks.push_back(network);
        if (networks.size() > kMaxExtraNetworks) throw std::runtime_error("额外网段最多16个。");
    }
    if (text.back() == ',') throw std::runtime_error("网段列表末尾不能是逗号。");
    return networks;
}

bool ExtraCidrsValid(std::string_view text) noexcept {
    try {
        ParseExtraCidrs(text);
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<LocalNetwork> UsableNetworks(const std::vector<AdapterEntry>& adapters) {
    std::vector<LocalNetwork> networks;
    for (const AdapterEntry& adapter : adapters) {
        if (!adapter.operUp) continue;
        if (adapter.ifType != kIfTypeEthernet && adapter.ifType != kIfTypeIeee80211) continue;
        for (const AdapterUnicast& u : adapter.unicast) {
            if (!u.preferred) continue;
            if (adapter.ifIndex == 0 || !IsValidUnicast(u.address)) continue;
            if (u.prefixLength < 8 || u.prefixLength > 30) continue;
            const LocalNetwork n{u.address, MaskForPrefix(u.prefixLength), adapter.ifIndex};
            const std::uint32_t net = NetworkAddress(n);
            const std::uint32_t broadcast = BroadcastAddress(n);
            if (IsPrivateIpv4(u.address)) {
                if (!IsPrivateIpv4(net) || !IsPrivateIpv4(broadcast)) continue;
            } else if (u.prefixLength < 16 || !IsValidUnicast(net) || !IsValidUnicast(broadcast)) {
                continue;
            }
            if (u.address == net || u.address == broadcast) continue;
            networks.push_back(n);
        }
    }
    return networks;
}

}  // namespace corvel::enrollment
