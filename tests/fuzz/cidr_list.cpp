// The administrator's extra network list and the address reader: a list
// that is accepted is private, aligned, bounded and reads back the same
// when written out again.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "enrollment/network_rules.h"
#include "fuzz_check.h"

using namespace corvel::enrollment;

namespace {

std::string Dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

unsigned PrefixOf(std::uint32_t mask) {
    unsigned n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::uint32_t address = 0;
    if (ParseIpv4(text, address)) {
        std::uint32_t again = 0;
        FUZZ_CHECK(ParseIpv4(Dotted(address), again) && again == address);
    }

    bool parsed = false;
    std::vector<LocalNetwork> networks;
    try {
        networks = ParseExtraCidrs(text);
        parsed = true;
    } catch (const std::runtime_error&) {
        // Any other exception type escapes and fails the run.
    }
    FUZZ_CHECK(parsed == ExtraCidrsValid(text));
    if (!parsed) return 0;

    FUZZ_CHECK(text.size() <= 512 && networks.size() <= 16);
    std::string written;
    for (const LocalNetwork& n : networks) {
        const unsigned prefix = PrefixOf(n.mask);
        FUZZ_CHECK(prefix >= 8 && prefix <= 32 && n.mask == MaskForPrefix(prefix));
        FUZZ_CHECK(n.ifIndex == 0 && n.address == NetworkAddress(n));
        FUZZ_CHECK(IsPrivateIpv4(n.address) && IsPrivateIpv4(BroadcastAddress(n)));
        if (!written.empty()) written += ",";
        written += Dotted(n.address) + "/" + std::to_string(prefix);
    }
    FUZZ_CHECK(ParseExtraCidrs(written) == networks);
    return 0;
}
