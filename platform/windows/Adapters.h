// The network adapters in the shape of the IP helper's two queries: the
// adapter list and, per adapter, its DNS servers. Each query is made twice
// by its caller, first without room to learn the size (answered with
// ERROR_BUFFER_OVERFLOW), then with it.
//
// The calls go through a replaceable provider so that tests can play any
// set of adapters. The default provider takes the IPv4 interfaces of
// getifaddrs (loopback left out), their default gateways from
// /proc/net/route and the name servers of /etc/resolv.conf for each; DHCP
// is reported off, since nothing here tells how an address was leased.
#pragma once

#include "rtl/RtlTypes.h"

#include <vector>

constexpr Cardinal ERROR_BUFFER_OVERFLOW = 111;
constexpr Cardinal ERROR_NO_DATA = 232;

struct TAdapterInfo {
    Cardinal Index = 0;
    String IpAddress; // dotted; empty when none
    String IpMask;
    String Gateway;
    bool DhcpEnabled = false;
};

class TAdaptersProvider {
public:
    virtual ~TAdaptersProvider() = default;
    // Whether both queries exist at all.
    virtual bool Available() = 0;
    // Without a list: ERROR_BUFFER_OVERFLOW and the size needed, or another
    // error. With one: 0 and the adapters, or an error.
    virtual Cardinal GetAdaptersInfo(std::vector<TAdapterInfo>* adapters, Cardinal& size) = 0;
    // The same for the DNS servers of one adapter.
    virtual Cardinal GetPerAdapterInfo(Cardinal index, std::vector<String>* dnsServers, Cardinal& size) = 0;
};

TAdaptersProvider& AdaptersProvider();
// Installs provider (not owned); nullptr restores the default one.
void SetAdaptersProvider(TAdaptersProvider* provider);
