#include "enrollment/network_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::enrollment {
namespace {

constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr const char* kNotPrivate = "只允许填写内网IPv4网段，如192.168.2.0/24。";
constexpr const char* kMaskFormat = "网段掩码格式无效。";
constexpr const char* kMaskRange = "内网掩码应为8到32。";
constexpr const char* kNotNetwork = "网段必须完整位于私有地址范围且使用网络地址。";
constexpr const char* kTooMany = "额外网段最多16个。";
constexpr const char* kTrailingComma = "网段列表末尾不能是逗号。";
constexpr const char* kTooLong = "网段配置过长。";

TEST(ParseIpv4, Table) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"192.168.1.20", true, Ip(192, 168, 1, 20)},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"010.001.000.009", true, Ip(10, 1, 0, 9)},  // leading zeros are decimal
        {"", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.", false, 0},
        {"1.2.3.4.5", false, 0},
        {".1.2.3", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.", false, 0},
        {"256.1.1.1", false, 0},
        {"1.2.3.0256", false, 0},  // four digits
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.-4", false, 0},
        {"1.2.3.4/24", false, 0},
        {"0x1.2.3.4", false, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(ParseIpv4(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.text;
        }
    }
}

TEST(AddressClasses, Table) {
    struct Case {
        std::uint32_t address;
        bool validUnicast;
        bool isPrivate;
    };
    const Case cases[] = {
        {Ip(0, 1, 2, 3), false, false},
        {Ip(1, 0, 0, 1), true, false},
        {Ip(9, 255, 255, 255), true, false},
        {Ip(10, 0, 0, 0), true, true},
        {Ip(10, 255, 255, 255), true, true},
        {Ip(11, 0, 0, 0), true, false},
        {Ip(127, 0, 0, 1), false, false},
        {Ip(169, 254, 3, 4), false, false},
        {Ip(169, 253, 255, 255), true, false},
        {Ip(169, 255, 0, 0), true, false},
        {Ip(172, 15, 255, 255), true, false},
        {Ip(172, 16, 0, 0), true, true},
        {Ip(172, 31, 255, 255), true, true},
        {Ip(172, 32, 0, 0), true, false},
        {Ip(192, 167, 255, 255), true, false},
        {Ip(192, 168, 0, 0), true, true},
        {Ip(192, 168, 255, 255), true, true},
        {Ip(192, 169, 0, 0), true, false},
        {Ip(223, 255, 255, 255), true, false},
        {Ip(224, 0, 0, 1), false, false},
        {Ip(255, 255, 255, 255), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidUnicast(c.address), c.validUnicast) << std::hex << c.address;
        EXPECT_EQ(IsPrivateIpv4(c.address), c.isPrivate) << std::hex << c.address;
    }
}

TEST(CidrContains, Table) {
    const LocalNetwork lan24{Ip(192, 168, 1, 0), MaskForPrefix(24), 0};
    const LocalNetwork host32{Ip(10, 1, 2, 3), MaskForPrefix(32), 0};
    const LocalNetwork pair31{Ip(10, 1, 2, 2), MaskForPrefix(31), 0};
    const LocalNetwork own{Ip(192, 168, 1, 20), MaskForPrefix(24), 7};  // a local network: own address
    const LocalNetwork wide8{Ip(127, 0, 0, 0), MaskForPrefix(8), 0};
    struct Case {
        std::uint32_t address;
        const LocalNetwork* network;
        bool inside;
    };
    const Case cases[] = {
        {Ip(192, 168, 1, 7), &lan24, true},
        {Ip(192, 168, 1, 0), &lan24, false},    // network address
        {Ip(192, 168, 1, 255), &lan24, false},  // broadcast address
        {Ip(192, 168, 2, 7), &lan24, false},
        {Ip(10, 1, 2, 3), &host32, true},
        {Ip(10, 1, 2, 4), &host32, false},
        {Ip(10, 1, 2, 2), &pair31, false},
        {Ip(10, 1, 2, 3), &pair31, false},
        {Ip(192, 168, 1, 30), &own, true},  // compared under the mask, not to the own address
        {Ip(192, 168, 1, 255), &own, false},
        {Ip(127, 0, 0, 5), &wide8, false},  // never for an address that is not valid unicast
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CidrContains(c.address, *c.network), c.inside) << std::hex << c.address;
    }
}

std::string ParseError(const std::string& text) {
    try {
        ParseExtraCidrs(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string Items(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += ',';
        text += "10." + std::to_string(i) + ".0.0/16";
    }
    return text;
}

TEST(ParseExtraCidrs, ErrorsInTheOrderOfTheirChecks) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        // Length comes before anything is read: even a broken item does not matter.
        {std::string(513, 'x'), kTooLong},
        {std::string(512, 'x'), kNotPrivate},  // 512 bytes pass the length check
        {"192.168.2.0/24," + std::string(513 - 15, ','), kTooLong},
        {"192.168.2.0/24, 10.0.0.0/8", kNotPrivate},  // a blank after the comma
        {"192.168.2.0/24 ", kMaskFormat},
        {" 192.168.2.0/24", kNotPrivate},
        {"192.168.2.0", kNotPrivate},  // no "/"
        {"8.8.8.0/24", kNotPrivate},
        {"192.168.2/24", kNotPrivate},
        {"10.0.0.0/8,,10.1.0.0/16", kNotPrivate},  // an empty item in the middle
        {",", kNotPrivate},                        // the first piece is an empty item
        {"10.0.0.0/", kMaskFormat},
        {"10.0.0.0/008", kMaskFormat},
        {"10.0.0.0/8/8", kMaskFormat},
        {"10.0.0.0/+8", kMaskFormat},
        {"10.0.0.0/a", kMaskFormat},
        {"10.0.0.0/7", kMaskRange},
        {"10.0.0.0/0", kMaskRange},
        {"10.0.0.0/33", kMaskRange},
        {"10.0.0.0/99", kMaskRange},
        // The mask range is checked before the network address.
        {"10.0.0.1/7", kMaskRange},
        {"192.168.2.1/24", kNotNetwork},
        {"172.16.0.0/11", kNotNetwork},   // reaches outside 172.16.0.0/12
        {"192.168.0.0/8", kNotNetwork},   // network address 192.0.0.0
        {"172.31.0.0/12", kNotNetwork},
        {"192.168.0.0/16,10.0.0.1/8", kNotNetwork},  // stops at the first broken item
        {"10.0.0.0/8,", kTrailingComma},
        // Item errors come before the trailing comma.
        {"10.0.0.0/7,", kMaskRange},
        {Items(17), kTooMany},
        {Items(17) + ",8.8.8.0/24", kTooMany},  // the 17th entry ends the walk
        {Items(16) + ",", kTrailingComma},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseError(c.text), c.error) << c.text;
        EXPECT_FALSE(ExtraCidrsValid(c.text)) << c.text;
    }
}

TEST(ParseExtraCidrs, ValidLists) {
    EXPECT_TRUE(ParseExtraCidrs("").empty());
    EXPECT_TRUE(ExtraCidrsValid(""));

    const std::vector<LocalNetwork> two = ParseExtraCidrs("192.168.2.0/24,10.0.0.0/8");
    const std::vector<LocalNetwork> expected{{Ip(192, 168, 2, 0), 0xFFFFFF00u, 0}, {Ip(10, 0, 0, 0), 0xFF000000u, 0}};
    EXPECT_EQ(two, expected);

    const std::vector<LocalNetwork> edges = ParseExtraCidrs("172.16.0.0/12,192.168.7.9/32,010.0.0.0/08");
    const std::vector<LocalNetwork> expectedEdges{{Ip(172, 16, 0, 0), 0xFFF00000u, 0},
                                                  {Ip(192, 168, 7, 9), 0xFFFFFFFFu, 0},
                                                  {Ip(10, 0, 0, 0), 0xFF000000u, 0}};
    EXPECT_EQ(edges, expectedEdges);

    EXPECT_EQ(ParseExtraCidrs(Items(16)).size(), 16u);

}

struct AdapterCase {
    const char* name;
    AdapterEntry adapter;
    std::vector<LocalNetwork> expected;
};

AdapterEntry Ethernet(std::uint32_t ifIndex, std::vector<AdapterUnicast> unicast) {
    return AdapterEntry{ifIndex, true, kIfTypeEthernet, std::move(unicast)};
}

AdapterUnicast Addr(std::uint32_t address, unsigned prefix, bool preferred = true) {
    return AdapterUnicast{address, prefix, preferred};
}

TEST(UsableNetworks, FilteringRules) {
    const std::uint32_t lan = Ip(192, 168, 1, 20);
    const std::vector<LocalNetwork> kept{{lan, 0xFFFFFF00u, 7}};
    const std::vector<LocalNetwork> none;
    const AdapterCase cases[] = {
        {"up ethernet", Ethernet(7, {Addr(lan, 24)}), kept},
        {"wireless", AdapterEntry{7, true, kIfTypeIeee80211, {Addr(lan, 24)}}, kept},
        {"loopback type", AdapterEntry{7, true, 24, {Addr(lan, 24)}}, none},
        {"tunnel type", AdapterEntry{7, true, 131, {Addr(lan, 24)}}, none},
        {"down", AdapterEntry{7, false, kIfTypeEthernet, {Addr(lan, 24)}}, none},
        {"not preferred", Ethernet(7, {Addr(lan, 24, false)}), none},
        {"interface index 0", Ethernet(0, {Addr(lan, 24)}), none},
        {"prefix 31", Ethernet(7, {Addr(lan, 31)}), none},
        {"prefix 7", Ethernet(7, {Addr(Ip(10, 1, 1, 1), 7)}), none},
        {"prefix 30", Ethernet(7, {Addr(Ip(10, 1, 1, 1), 30)}), {{Ip(10, 1, 1, 1), 0xFFFFFFFCu, 7}}},
        {"prefix 8", Ethernet(7, {Addr(Ip(10, 1, 1, 1), 8)}), {{Ip(10, 1, 1, 1), 0xFF000000u, 7}}},
        {"link-local", Ethernet(7, {Addr(Ip(169, 254, 3, 4), 16)}), none},
        {"loopback address", Ethernet(7, {Addr(Ip(127, 0, 0, 1), 8)}), none},
        {"private range leaves the private block", Ethernet(7, {Addr(Ip(172, 20, 1, 5), 8)}), none},
        {"private at the edge of its block", Ethernet(7, {Addr(Ip(172, 20, 1, 5), 12)}),
         {{Ip(172, 20, 1, 5), 0xFFF00000u, 7}}},
        {"public prefix 12", Ethernet(7, {Addr(Ip(20, 1, 2, 3), 12)}), none},
        {"public prefix 16", Ethernet(7, {Addr(Ip(20, 1, 2, 3), 16)}), {{Ip(20, 1, 2, 3), 0xFFFF0000u, 7}}},
        {"public range at the top of unicast", Ethernet(7, {Addr(Ip(223, 255, 1, 1), 16)}),
         {{Ip(223, 255, 1, 1), 0xFFFF0000u, 7}}},
        {"public range whose network is link-local", Ethernet(7, {Addr(Ip(169, 255, 1, 1), 15)}), none},
        {"private address whose broadcast is public", Ethernet(7, {Addr(Ip(192, 168, 1, 5), 15)}), none},
        {"own address is the network address", Ethernet(7, {Addr(Ip(192, 168, 1, 0), 24)}), none},
        {"own address is the broadcast address", Ethernet(7, {Addr(Ip(192, 168, 1, 255), 24)}), none},
        {"several addresses keep their order",
         Ethernet(3, {Addr(Ip(10, 0, 0, 5), 24), Addr(Ip(169, 254, 1, 1), 16), Addr(lan, 24)}),
         {{Ip(10, 0, 0, 5), 0xFFFFFF00u, 3}, {lan, 0xFFFFFF00u, 3}}},
    };
    for (const AdapterCase& c : cases) {
        EXPECT_EQ(UsableNetworks({c.adapter}), c.expected) << c.name;
    }
}

TEST(UsableNetworks, KeepsAdapterOrderAndSkipsUnusableAdapters) {
    const std::vector<AdapterEntry> adapters{
        AdapterEntry{1, true, 24, {Addr(Ip(127, 0, 0, 1), 8)}},
        Ethernet(9, {Addr(Ip(192, 168, 5, 2), 24)}),
        AdapterEntry{4, false, kIfTypeEthernet, {Addr(Ip(10, 9, 9, 9), 24)}},
        AdapterEntry{5, true, kIfTypeIeee80211, {Addr(Ip(10, 1, 0, 3), 16)}},
    };
    const std::vector<LocalNetwork> expected{{Ip(192, 168, 5, 2), 0xFFFFFF00u, 9}, {Ip(10, 1, 0, 3), 0xFFFF0000u, 5}};
    EXPECT_EQ(UsableNetworks(adapters), expected);
    EXPECT_TRUE(UsableNetworks({}).empty());
}

}  // namespace
}  // namespace corvel::enrollment
