// The server's usable IPv4 networks, read from the IP helper.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <functional>
#include <vector>

#include "enrollment/network_rules.h"

namespace corvel::enrollment {

// Same contract as GetAdaptersAddresses; replaced by tests.
using GetAdaptersFn = std::function<ULONG(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* buffer,
                                          ULONG* size)>;

// Throws DiscoveryNetworkError when the adapter list cannot be read.
std::vector<LocalNetwork> LocalIpv4Networks();
std::vector<LocalNetwork> LocalIpv4Networks(const GetAdaptersFn& getAdapters);

}  // namespace corvel::enrollment
