// The discovery datagram rules: an accepted datagram is exactly the
// discovery form, came in on an interface that has a network, and its id
// goes into the offer unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/json.h"
#include "enrollment/discovery_rules.h"
#include "fuzz_check.h"

using namespace corvel;
using namespace corvel::enrollment;

namespace {

// Makes up to four networks with any address and any prefix, so an address need not be aligned.
// Extra ones carry interface 0; local ones use 0 to 3, the same range as the packet, so matches
// are frequent.
std::vector<LocalNetwork> Networks(FuzzedDataProvider& input, bool extra) {
    std::vector<LocalNetwork> networks(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (LocalNetwork& n : networks) {
        n.address = input.ConsumeIntegral<std::uint32_t>();
        n.mask = MaskForPrefix(input.ConsumeIntegralInRange<unsigned>(0, 32));
        n.ifIndex = extra ? 0 : input.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    }
    return networks;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    DiscoveryPacket packet;
    // Often loopback, so both acceptance paths run.
    packet.source = input.ConsumeBool() ? kLoopbackAddress : input.ConsumeIntegral<std::uint32_t>();
    packet.destination = input.ConsumeBool() ? kLoopbackAddress : input.ConsumeIntegral<std::uint32_t>();
    packet.ifIndex = input.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    const std::vector<LocalNetwork> local = Networks(input, false);
    const std::vector<LocalNetwork> extra = Networks(input, true);
    packet.payload = input.ConsumeRemainingBytesAsString();
    // Longer payloads are cut to the buffer size, so the reader is tried up to that length and no
    // further.
    if (packet.payload.size() > kDatagramBufferBytes) packet.payload.resize(kDatagramBufferBytes);

    const auto id = DiscoveryIdOf(packet.payload);
    if (id) {
        FUZZ_CHECK(id->size() == 48);
        for (char c : *id) FUZZ_CHECK(IsLowerHex(c));
        // The prefix takes 16 bytes and the id 48, so a payload with an id is exactly 64 bytes;
        // one trailing newline is enough to refuse it.
        FUZZ_CHECK(packet.payload == "CVL-DISCOVERY-1 " + *id);
        const std::string offer = DiscoveryOfferBody(*id);
        FUZZ_CHECK(JsonFindString(offer, "discoveryId") == *id);
    }

    if (const auto accepted = AcceptedDiscoveryId(packet, local, extra)) {
        FUZZ_CHECK(id && *accepted == *id);
        // Interface 0 is refused on loopback too, so this stands before that case is told apart.
        FUZZ_CHECK(packet.ifIndex != 0);
        // Both ends must be loopback; with only one, the packet has to meet the network rules
        // below.
        const bool loopback = packet.source == kLoopbackAddress && packet.destination == kLoopbackAddress;
        if (!loopback) {
            FUZZ_CHECK(IsValidUnicast(packet.source));
            bool addressedToUs = false;
            for (const LocalNetwork& n : local) {
                // Only local networks are searched: an extra one never makes a destination ours.
                // With prefix 24 the broadcast form ends in 255.
                if (n.ifIndex == packet.ifIndex &&
                    (packet.destination == n.address || packet.destination == BroadcastAddress(n))) {
                    addressedToUs = true;
                }
            }
            FUZZ_CHECK(addressedToUs);
        }
    }
    return 0;
}
