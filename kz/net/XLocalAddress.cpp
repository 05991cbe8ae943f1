/*
 * Converts IPv4 addresses between dotted text and numbers, lists those of the machine's
 * interfaces, filters such lists, and reads the space of a volume. Numeric addresses are in host
 * order, with the first octet in the top byte. Both listing functions go through collect, which
 * empties the caller's list and refills it from the system, so each call sees the interfaces as
 * they are at that moment.
 */
#include "kz/net/XLocalAddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <cwchar>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>

#include "base/files/XPath.h"

XStr FormatIPv4(int a, int b, int c, int d)
{
    return XStrFormat(L"%d.%d.%d.%d", a, b, c, d);
}

XStr FormatIPv4(uint32_t address)
{
    return FormatIPv4(int(address >> 24), int((address >> 16) & 0xFF), int((address >> 8) & 0xFF),
                      int(address & 0xFF));
}

// Text that does not split into exactly four pieces leaves all four outputs 0, so the caller
// cannot tell it from 0.0.0.0.
void SplitIPv4(XStr text, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    XStrList parts;
    parts.Split(text.p, L".");
    a = b = c = d = 0;
    if (parts.Count() != 4)
        return;
    a = uint32_t(parts.GetAt(0)->ToInt64());
    b = uint32_t(parts.GetAt(1)->ToInt64());
    c = uint32_t(parts.GetAt(2)->ToInt64());
    d = uint32_t(parts.GetAt(3)->ToInt64());
}

uint32_t ParseIPv4(XStr text)
{
    uint32_t a, b, c, d;
    SplitIPv4(text, a, b, c, d);
    return a << 24 | b << 16 | c << 8 | d;
}

void AddIPv4Address(XStrList& list, int a, int b, int c, int d)
{
    list.Add(FormatIPv4(a, b, c, d).p);
}

void AddIPv4Address(XStrList& list, uint32_t address)
{
    list.Add(FormatIPv4(address).p);
}

bool InterfaceNameMatches(const char* name, const char* prefixes)
{
    if (!prefixes)
        return true;
    if (!name)
        return false;
    const char* p = prefixes;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const size_t len = comma ? size_t(comma - p) : std::strlen(p);
        if (std::strncmp(name, p, len) == 0) {
            // With the prefixes "en,eth,wlan", the name "eth0" fails on "en", then matches "eth"
            // with only "0" left and is accepted. "eth0.5" stops at the dot, so the loop moves on
            // to "wlan".
            const char* rest = name + len;
            while (*rest >= '0' && *rest <= '9')
                ++rest;
            if (*rest == 0)
                return true;
        }
        if (!comma)
            return false;
        p = comma + 1;
    }
}

bool IsLocalNetworkInterfaceName(const char* name)
{
    if (!name)
        return false;
    if (InterfaceNameMatches(name, "en,eth,wlan"))
        return true;
    // Predictable names: "en" (Ethernet) or "wl" (wireless) followed by a
    // kind letter (o onboard, s hot-plug slot, p PCI path, x MAC, P/v/i...)
    // and the letters and digits of its location.
    if ((std::strncmp(name, "en", 2) == 0 || std::strncmp(name, "wl", 2) == 0) && name[2] != 0) {
        // The test for a third character above is needed because strchr also finds the terminating
        // zero.
        if (!std::strchr("ospxPvbiu", name[2]))
            return false;
        for (const char* c = name + 3; *c; ++c)
            if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || *c == '_'))
                return false;
        // A location must follow the kind letter: "enp3s0" passes, "enp" alone does not.
        return name[3] != 0;
    }
    return false;
}

namespace {

bool startsWith(const XStr& s, const XStr& prefix)
{
    // The length test comes first so that the comparison stays inside s. An empty prefix matches
    // every string.
    return s.Length() >= prefix.Length() &&
           std::wmemcmp(s.p, prefix.p, size_t(prefix.Length())) == 0;
}

template <class Match>
void collect(XStrList& out, Match match)
{
    // Cleared before the system call, so a failure leaves an empty list rather than old entries.
    out.Clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!match(i->ifa_name))
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // The socket address is in network order, while the formatter expects host order.
        AddIPv4Address(out, ntohl(sin->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
}

} // namespace

void GetLocalIPv4Addresses(XStrList& out, const char* prefixes)
{
    collect(out, [prefixes](const char* name) { return InterfaceNameMatches(name, prefixes); });
}

void FindLocalIPv4Addresses(XStrList& out)
{
    collect(out, [](const char* name) { return IsLocalNetworkInterfaceName(name); });
    if (out.Count() > 0)
        return;
    static const struct {
        const wchar_t* base;
        int hostBits;
    } ranges[] = {
        {L"192.168.0.0", 16}, {L"172.16.0.0", 20}, {L"10.0.0.0", 24}, {L"169.254.0.0", 16}};
    for (const auto& r : ranges) {
        // Refilled in each round, because the filter below has removed the addresses outside the
        // previous range.
        GetLocalIPv4Addresses(out, nullptr);
        if (KeepAddressesInRange(out, XStr(r.base), r.hostBits))
            return;
    }
    out.Clear();
}

bool KeepAddressesInRange(XStrList& list, XStr base, int hostBits)
{
    const uint32_t mask = hostBits >= 32 ? 0u : hostBits <= 0 ? 0xFFFFFFFFu : ~((1u << hostBits) - 1);
    const uint32_t want = ParseIPv4(base) & mask;
    // Runs backwards so that a removal does not shift entries still to be visited.
    for (int64_t i = list.Count() - 1; i >= 0; --i)
        if ((ParseIPv4(*list.GetAt(i)) & mask) != want)
            list.RemoveAt(i);
    return list.Count() > 0;
}

XStr FindSameSubnetAddress(XStr address, XStrList list)
{
    const int dot = address.FindLastChar(L'.');
    const XStr prefix = dot > 0 ? address.Left(dot - 1) : address;
    for (int64_t i = 0; i < list.Count(); ++i)
        if (startsWith(*list.GetAt(i), prefix))
            return *list.GetAt(i);
    return XStr();
}

void RemoveAddressesWithPrefix(XStrList& list, XStr prefix)
{
    for (int64_t i = list.Count() - 1; i >= 0; --i)
        if (startsWith(*list.GetAt(i), prefix))
            list.RemoveAt(i);
}

bool AddressStartsWith(XStrList list, XStr prefix, int index)
{
    if (index < 0 || index >= list.Count())
        return false;
    return startsWith(*list.GetAt(index), prefix);
}

uint64_t GetDiskSpace(XStr path, uint64_t* totalBytes, bool* failed)
{
    struct statvfs st{};
    if (::statvfs(PathUtf8(path).c_str(), &st) != 0) {
        if (totalBytes)
            *totalBytes = 0;
        if (failed)
            *failed = true;
        return 0;
    }
    // POSIX counts these blocks in units of f_frsize. Widening before the multiplication keeps
    // large volumes from overflowing.
    if (totalBytes)
        *totalBytes = uint64_t(st.f_frsize) * uint64_t(st.f_blocks);
    if (failed)
        *failed = false;
    // f_bavail leaves out blocks reserved for privileged users, so this can be less than the total
    // minus what is in use.
    return uint64_t(st.f_frsize) * uint64_t(st.f_bavail);
}
