#include "enrollment/local_networks.h"

#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvel::enrollment {
namespace {

constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(LocalIpv4Networks, RealAdaptersGiveOnlyUsableNetworks) {
    const std::vector<LocalNetwork> networks = LocalIpv4Networks();
    for (const LocalNetwork& n : networks) {
        SCOPED_TRACE(std::to_string(n.address >> 24) + "." + std::to_string((n.address >> 16) & 255) + "." +
                     std::to_string((n.address >> 8) & 255) + "." + std::to_string(n.address & 255));
        EXPECT_NE(n.ifIndex, 0u);
        EXPECT_TRUE(IsValidUnicast(n.address));
        EXPECT_NE(n.address >> 24, 127u);
        // A contiguous mask of 8..30 bits.
        const std::uint32_t host = ~n.mask;
        EXPECT_EQ(host & (host + 1), 0u);
        EXPECT_GE(n.mask, MaskForPrefix(8));
        EXPECT_LE(n.mask, MaskForPrefix(30));
        EXPECT_NE(n.address, NetworkAddress(n));
        EXPECT_NE(n.address, BroadcastAddress(n));
    }
}

// Lays out a synthetic adapter list in the caller's buffer the way the IP
// helper does: structures and socket addresses inside the one buffer.
class AdapterListBuilder {
public:
    struct Address {
        std::uint32_t ip;
        UINT8 prefix;
        IP_DAD_STATE dad;
        bool ipv6 = false;
    };
    struct Adapter {
        IF_INDEX ifIndex;
        IF_OPER_STATUS oper;
        IFTYPE type;
        std::vector<Address> addresses;
    };

    static ULONG Write(const std::vector<Adapter>& adapters, IP_ADAPTER_ADDRESSES* buffer, ULONG size) {
        char* base = reinterpret_cast<char*>(buffer);
        std::size_t used = 0;
        auto take = [&](std::size_t bytes) -> char* {
            used = (used + 7) & ~std::size_t{7};
            char* p = base + used;
            used += bytes;
            return used <= size ? p : nullptr;
        };
        IP_ADAPTER_ADDRESSES* previous = nullptr;
        for (const Adapter& a : adapters) {
            auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
            if (!entry) return ERROR_BUFFER_OVERFLOW;
            std::memset(entry, 0, sizeof(*entry));
            entry->Length = sizeof(*entry);
            entry->IfIndex = a.ifIndex;
            entry->OperStatus = a.oper;
            entry->IfType = a.type;
            if (previous) previous->Next = entry;
            previous = entry;
            IP_ADAPTER_UNICAST_ADDRESS* previousAddress = nullptr;
            for (const Address& addr : a.addresses) {
                auto* u = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
                if (!u) return ERROR_BUFFER_OVERFLOW;
                std::memset(u, 0, sizeof(*u));
                if (addr.ipv6) {
                    auto* sa = reinterpret_cast<sockaddr_in6*>(take(sizeof(sockaddr_in6)));
                    if (!sa) return ERROR_BUFFER_OVERFLOW;
                    std::memset(sa, 0, sizeof(*sa));
                    sa->sin6_family = AF_INET6;
                    u->Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(sa);
                    u->Address.iSockaddrLength = sizeof(*sa);
                } else {
                    auto* sa = reinterpret_cast<sockaddr_in*>(take(sizeof(sockaddr_in)));
                    if (!sa) return ERROR_BUFFER_OVERFLOW;
                    std::memset(sa, 0, sizeof(*sa));
                    sa->sin_family = AF_INET;
                    sa->sin_addr.s_addr = htonl(addr.ip);
                    u->Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(sa);
                    u->Address.iSockaddrLength = sizeof(*sa);
                }
                u->OnLinkPrefixLength = addr.prefix;
                u->DadState = addr.dad;
                if (previousAddress) {
                    previousAddress->Next = u;
                } else {
                    entry->FirstUnicastAddress = u;
                }
                previousAddress = u;
            }
        }
        return ERROR_SUCCESS;
    }
};

TEST(LocalIpv4Networks, ReadsTheAdapterStructures) {
    const std::vector<AdapterListBuilder::Adapter> adapters{
        {1, IfOperStatusUp, IF_TYPE_SOFTWARE_LOOPBACK, {{Ip(127, 0, 0, 1), 8, IpDadStatePreferred}}},
        {7, IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD,
         {{0, 64, IpDadStatePreferred, true},
          {Ip(192, 168, 1, 20), 24, IpDadStatePreferred},
          {Ip(192, 168, 1, 21), 24, IpDadStateTentative}}},
        {9, IfOperStatusDown, IF_TYPE_IEEE80211, {{Ip(10, 1, 1, 1), 16, IpDadStatePreferred}}},
        {11, IfOperStatusUp, IF_TYPE_IEEE80211, {{Ip(10, 2, 0, 7), 16, IpDadStatePreferred}}},
    };
    ULONG seenFamily = 0, seenFlags = 0;
    const auto networks = LocalIpv4Networks([&](ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
        seenFamily = family;
        seenFlags = flags;
        return AdapterListBuilder::Write(adapters, buffer, *size);
    });
    const std::vector<LocalNetwork> expected{{Ip(192, 168, 1, 20), 0xFFFFFF00u, 7}, {Ip(10, 2, 0, 7), 0xFFFF0000u, 11}};
    EXPECT_EQ(networks, expected);
    EXPECT_EQ(seenFamily, static_cast<ULONG>(AF_INET));
    const ULONG skips = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    EXPECT_EQ(seenFlags & skips, skips);
}

// Each call answers with the next scripted result; an overflow reports its size.
struct ScriptedCall {
    ULONG result;
    ULONG reportedSize;
};

struct BufferCase {
    const char* name;
    std::vector<ScriptedCall> script;
    bool throws;
    std::size_t calls;
};

TEST(LocalIpv4Networks, BufferGrowthAndErrors) {
    const BufferCase cases[] = {
        {"no data", {{ERROR_NO_DATA, 0}}, false, 1},
        {"grows once", {{ERROR_BUFFER_OVERFLOW, 40000}, {ERROR_SUCCESS, 0}}, false, 2},
        {"grows twice", {{ERROR_BUFFER_OVERFLOW, 20000}, {ERROR_BUFFER_OVERFLOW, 30000}, {ERROR_SUCCESS, 0}}, false, 3},
        {"largest buffer allowed", {{ERROR_BUFFER_OVERFLOW, 1048576}, {ERROR_SUCCESS, 0}}, false, 2},
        {"third overflow",
         {{ERROR_BUFFER_OVERFLOW, 20000}, {ERROR_BUFFER_OVERFLOW, 30000}, {ERROR_BUFFER_OVERFLOW, 40000}},
         true, 3},
        {"size 0", {{ERROR_BUFFER_OVERFLOW, 0}}, true, 1},
        {"size above 1 MiB", {{ERROR_BUFFER_OVERFLOW, 1048577}}, true, 1},
        {"other error", {{ERROR_INVALID_PARAMETER, 0}}, true, 1},
        {"other error after growing", {{ERROR_BUFFER_OVERFLOW, 40000}, {ERROR_NOT_ENOUGH_MEMORY, 0}}, true, 2},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ULONG> offered;
        auto fake = [&](ULONG, ULONG, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) -> ULONG {
            offered.push_back(*size);
            if (offered.size() > c.script.size()) return ERROR_GEN_FAILURE;
            const ScriptedCall& step = c.script[offered.size() - 1];
            if (step.result == ERROR_BUFFER_OVERFLOW) {
                *size = step.reportedSize;
            } else if (step.result == ERROR_SUCCESS) {
                // The whole offered buffer must be writable.
                std::memset(buffer, 0, *size);
            }
            return step.result;
        };
        if (c.throws) {
            try {
                LocalIpv4Networks(fake);
                ADD_FAILURE() << "no error raised";
            } catch (const DiscoveryNetworkError& e) {
                EXPECT_STREQ(e.what(), "无法读取本店网络适配器，请检查网卡状态或指定服务器地址。");
            }
        } else {
            EXPECT_TRUE(LocalIpv4Networks(fake).empty());
        }
        EXPECT_EQ(offered.size(), c.calls);
        ASSERT_FALSE(offered.empty());
        EXPECT_EQ(offered[0], 16384u);
        for (std::size_t i = 1; i < offered.size(); ++i) {
            EXPECT_EQ(offered[i], c.script[i - 1].reportedSize) << "call " << i + 1;
        }
    }
}

}  // namespace
}  // namespace corvel::enrollment
