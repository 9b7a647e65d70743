#include "enrollment/local_networks.h"

#include <cstdint>
#include <memory>

namespace corvel::enrollment {

namespace {

constexpr ULONG kInitialBufferBytes = 16384;
constexpr ULONG kMaxBufferBytes = 1048576;
constexpr int kMaxCalls = 3;

std::vector<AdapterEntry> ToEntries(const IP_ADAPTER_ADDRESSES* first) {
    std::vector<AdapterEntry> entries;
    for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
        AdapterEntry entry;
        entry.ifIndex = a->IfIndex;
        entry.operUp = a->OperStatus == IfOperStatusUp;
        entry.ifType = a->IfType;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET ||
                u->Address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in))) {
                continue;
            }
            AdapterUnicast unicast;
            unicast.address = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
            unicast.prefixLength = u->OnLinkPrefixLength;
            unicast.preferred = u->DadState == IpDadStatePreferred;
            entry.unicast.push_back(unicast);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::vector<LocalNetwork> LocalIpv4Networks(const GetAdaptersFn& getAdapters) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = kInitialBufferBytes;
    for (int call = 1; call <= kMaxCalls; ++call) {
        if (size == 0 || size > kMaxBufferBytes) throw DiscoveryNetworkError();
        // ULONGLONG storage keeps the structures aligned.
        std::unique_ptr<ULONGLONG[]> storage(new ULONGLONG[(size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG)]());
        auto* buffer = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.get());
        ULONG reported = size;
        const ULONG rc = getAdapters(AF_INET, flags, buffer, &reported);
        if (rc == ERROR_SUCCESS) return UsableNetworks(ToEntries(buffer));
        if (rc == ERROR_NO_DATA) return {};
        if (rc != ERROR_BUFFER_OVERFLOW) throw DiscoveryNetworkError();
        size = reported;
    }
    throw DiscoveryNetworkError();
}

std::vector<LocalNetwork> LocalIpv4Networks() {
    return LocalIpv4Networks([](ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
        return ::GetAdaptersAddresses(family, flags, nullptr, buffer, size);
    });
}

}  // namespace corvel::enrollment
