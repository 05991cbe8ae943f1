// Socket addresses, name resolution and the machine's own interfaces for the
// KZ network streams. An address holds the bytes of one socket address as
// the system takes them; the IPv4-only operations throw invalid_input for
// any address that is not a 16-byte sockaddr_in.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

struct sockaddr;

struct addrinfo;

namespace KZ {

class address {
public:
    address() = default;

    // IPv4 from dotted text (text that is no address gives 255.255.255.255,
    // as inet_addr does) and a port.
    static address fromText(const char* dotted, int port);
    // 0.0.0.0 port 0.
    static address any();
    // An IPv4 address in host byte order, port 0.
    static address fromNumber(std::uint32_t hostOrder);
    static address fromBytes(const std::uint8_t* bytes, std::uint64_t length);

    const std::uint8_t* bytes() const { return m_bytes.data(); }
    std::uint64_t length() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    const sockaddr* socketAddress() const;

    // IPv4 only.
    std::uint32_t ipv4() const;
    std::uint16_t port() const;
    void setPort(std::uint16_t port);
    // Exactly 127.0.0.1 / 0.0.0.0.
    bool isLoopback() const;
    bool isAny() const;

    bool operator==(const address& other) const { return m_bytes == other.m_bytes; }

    // "a.b.c.d" and ":port" when the port is not 0; "<invalid address>" for
    // anything but IPv4.
    std::string toText() const;
    // Dotted text and decimal port ("0" for port 0); IPv4 only.
    std::pair<std::string, std::string> toTextPair() const;

private:
    void requireIpv4() const;

    std::vector<std::uint8_t> m_bytes;
};

// How many leading octets two IPv4 addresses share, 0 to 4.
int matchingLeadingOctets(const address& a, const address& b);
// 192.168/16, 172.16/12, 10/8 or 169.254/16; false for anything not IPv4.
bool isPrivateAddress(const address& a);

// One resolved or local address.
struct addressInfo {
    int flags = 0;
    int family = 0;
    int socketType = 0;
    int protocol = 0;
    KZ::address address;
    std::string name; // interface name of a local address

    // {0, AF_INET, SOCK_STREAM, IPPROTO_TCP, the address port 0, no name}.
    static addressInfo fromText(const char* dotted);
};

// The name resolver every lookup here goes through: getaddrinfo, unless a
// test puts one of its own in (null puts getaddrinfo back). Its results are
// freed with freeaddrinfo.
using resolverFunction = int (*)(const char* host, const char* service, const addrinfo* hints, addrinfo** out);
void setResolver(resolverFunction resolver);

// One lookup on a thread of its own, waited for at most `seconds` (below 0:
// as long as it takes) and until `stop` says so (checked every 50 ms; may be
// empty). The resolver's code (results in out), or EAI_AGAIN with timedOut
// or stopped set when the wait ended first: a resolver that hangs holds no
// caller past its limit (its thread finishes on its own).
int resolveWithin(const char* host, const char* service, const addrinfo& hints, addrinfo** out, double seconds,
                  const std::function<bool()>& stop, bool& timedOut, bool& stopped);

// getaddrinfo, one record per result in the resolver's order. A resolver
// that answers "try again" is asked again a bounded number of times, with a
// short abortable pause between; any failure or an empty answer is
// network_error. The current aborter is checked before every call. With a
// deadline (KZ::now, 0 = none) the whole lookup ends by then as
// network_error_timeout, also while the resolver has not answered.
void resolve(std::vector<addressInfo>& out, const char* host, const char* service, int family,
             int type, int protocol, int flags, double deadline = 0);
// Any family, TCP.
void resolveTcp(std::vector<addressInfo>& out, const char* host, const char* service, double deadline = 0);

// The interfaces' addresses of the family, in the system's order, with the
// interface names. None is network_error.
void localInterfaces(std::vector<addressInfo>& out, int family);
void loopbackList(std::vector<addressInfo>& out);
void anyList(std::vector<addressInfo>& out);

// The local IPv4 address to use towards peer: 127.0.0.1 for 127.0.0.1,
// else the interface sharing most leading octets with it, else the first
// one that is not 127.0.0.1. None: std::runtime_error "Machine not
// connected to a network".
address localAddressFor(const address& peer);
address localAddressFor(const address& peer, const std::vector<addressInfo>& interfaces);

// The machine's addresses on private networks, from the wired and wireless
// interfaces when there are any (all interfaces otherwise): first those in
// 192.168/16, then 172.16/12, 10/8 and 169.254/16. None is network_error.
std::list<address> localNetworkAddresses(int family);
std::list<address> localNetworkAddresses(const std::vector<addressInfo>& interfaces);
address firstLocalNetworkAddress(int family);

} // namespace KZ
