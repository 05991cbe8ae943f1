// The machine's own IPv4 addresses (preferring the local network), dotted
// address helpers, and the free space of a volume.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XStr.h"

XStr FormatIPv4(int a, int b, int c, int d);
XStr FormatIPv4(uint32_t address);
void SplitIPv4(XStr text, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d);
uint32_t ParseIPv4(XStr text);
void AddIPv4Address(XStrList& list, int a, int b, int c, int d);
void AddIPv4Address(XStrList& list, uint32_t address);

// True when the name is one of the comma-separated prefixes followed by
// decimal digits only (none included); a null prefix list matches any name.
bool InterfaceNameMatches(const char* name, const char* prefixes);
// Wired or wireless interface by name, including the Linux forms such as
// eth0, enp3s0, eno1, enx001122334455, wlan0 and wlp2s0.
bool IsLocalNetworkInterfaceName(const char* name);

void GetLocalIPv4Addresses(XStrList& out, const char* prefixes);
void FindLocalIPv4Addresses(XStrList& out);
bool KeepAddressesInRange(XStrList& list, XStr base, int hostBits);
XStr FindSameSubnetAddress(XStr address, XStrList list);
void RemoveAddressesWithPrefix(XStrList& list, XStr prefix);
bool AddressStartsWith(XStrList list, XStr prefix, int index);

uint64_t GetDiskSpace(XStr path, uint64_t* totalBytes, bool* failed);
