/*
 * Checks the IPv4 text helpers, interface-name matching, address-list filters, local address
 * lookup and the disk-space query. The filters edit the list they are given, so the tests copy it
 * first or order their checks around that. Addresses and sizes of the running machine are not
 * known beforehand, so those results are mostly compared with each other.
 */
#include "kz/net/XLocalAddress.h"

#include <gtest/gtest.h>

#include "kz/tests/PeerProcess.h"

namespace {

TEST(XLocalAddress, FormatAndParse)
{
    EXPECT_STREQ(FormatIPv4(192, 168, 1, 7).p, L"192.168.1.7");
    EXPECT_STREQ(FormatIPv4(0xAC1FFF01u).p, L"172.31.255.1");
    EXPECT_EQ(ParseIPv4(XStr(L"10.1.2.3")), 0x0A010203u);
    // Three or five parts give 0, so a malformed address is reported through the value itself.
    EXPECT_EQ(ParseIPv4(XStr(L"1.2.3")), 0u);
    EXPECT_EQ(ParseIPv4(XStr(L"1.2.3.4.5")), 0u);
    uint32_t a, b, c, d;
    SplitIPv4(XStr(L"9.8.7.6"), a, b, c, d);
    EXPECT_EQ(a * 1000 + b * 100 + c * 10 + d, 9876u);

    XStrList list;
    AddIPv4Address(list, 127, 0, 0, 1);
    AddIPv4Address(list, 0x0A000001u);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_STREQ(list.GetAt(1)->p, L"10.0.0.1");
}

TEST(XLocalAddress, InterfaceNames)
{
    // A prefix matches when nothing or only digits follow it: en12 passes for en, en0b fails on
    // the b. Prefixes are separated by commas, and a null list accepts the name.
    struct Case {
        const char* name;
        const char* prefixes;
        bool match;
    } cases[] = {
        {"en", "en", true},       {"en0", "en", true},     {"en12", "en,eth", true},
        {"en0b", "en", false},    {"xen0", "en", false},   {"eth1", "en,eth,wlan", true},
        {"wlan0", "en,eth,wlan", true}, {"lo", "en,eth,wlan", false},
        {"anything", nullptr, true},    {nullptr, "en", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InterfaceNameMatches(c.name, c.prefixes), c.match) << (c.name ? c.name : "null");

    for (const char* local : {"eth0", "en0", "enp3s0", "eno1", "ens33", "enx001122334455", "wlan0", "wlp2s0"})
        EXPECT_TRUE(IsLocalNetworkInterfaceName(local)) << local;
    for (const char* other : {"lo", "docker0", "veth12ab", "tun0", "wg0", "br-1234", "enq", "wl", "virbr0"})
        EXPECT_FALSE(IsLocalNetworkInterfaceName(other)) << other;
}

TEST(XLocalAddress, ListFilters)
{
    XStrList list{L"172.31.255.1", L"172.32.0.1", L"192.168.10.4", L"192.168.1.77", L"10.0.0.1"};
    XStrList range = list;
    EXPECT_TRUE(KeepAddressesInRange(range, XStr(L"172.16.0.0"), 20));
    ASSERT_EQ(range.Count(), 1);
    EXPECT_STREQ(range.GetAt(0)->p, L"172.31.255.1");
    XStrList none = list;
    EXPECT_FALSE(KeepAddressesInRange(none, XStr(L"169.254.0.0"), 16));

    // The comparison is textual: 192.168.1 also begins 192.168.10.x.
    EXPECT_STREQ(FindSameSubnetAddress(XStr(L"192.168.1.200"), list).p, L"192.168.10.4");
    EXPECT_STREQ(FindSameSubnetAddress(XStr(L"8.8.8.8"), list).p, L"");

    EXPECT_TRUE(AddressStartsWith(list, XStr(L"172."), 0));
    // The index picks one entry, here 192.168.10.4. With five entries, 5 and -1 are out of range
    // and give false.
    EXPECT_FALSE(AddressStartsWith(list, XStr(L"172."), 2));
    EXPECT_FALSE(AddressStartsWith(list, XStr(L"172."), 5));
    EXPECT_FALSE(AddressStartsWith(list, XStr(L"172."), -1));

    RemoveAddressesWithPrefix(list, XStr(L"192.168."));
    EXPECT_EQ(list.Count(), 3);
}

TEST(XLocalAddress, MachineAddresses)
{
    XStrList all;
    GetLocalIPv4Addresses(all, nullptr);
    EXPECT_TRUE(all.Find(L"127.0.0.1")); // loopback is included without prefixes
    XStrList lo;
    GetLocalIPv4Addresses(lo, "lo");
    EXPECT_TRUE(lo.Find(L"127.0.0.1"));

    XStrList local;
    FindLocalIPv4Addresses(local);
    EXPECT_FALSE(local.Find(L"127.0.0.1"));
    for (int64_t i = 0; i < local.Count(); ++i)
        EXPECT_TRUE(all.Find(local.GetAt(i)->p));
}

TEST(XLocalAddress, DiskSpace)
{
    TempDir dir;
    uint64_t total = 0;
    bool failed = true;
    const uint64_t free = GetDiskSpace(XStr(dir.Path()), &total, &failed);
    EXPECT_FALSE(failed);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);

    // The stale 5 lets the last check prove that a failed query writes 0 to the total.
    total = 5;
    EXPECT_EQ(GetDiskSpace(XStr(dir.Path() + "/missing/deeper"), &total, &failed), 0u);
    EXPECT_TRUE(failed);
    EXPECT_EQ(total, 0u);
}

} // namespace
