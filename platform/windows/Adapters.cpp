// The default adapters provider over getifaddrs, /proc/net/route and
// /etc/resolv.conf.
#include "windows/Adapters.h"

#include "rtl/Utf.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <string>

namespace {

String Dotted(const sockaddr* sa)
{
    if (!sa || sa->sa_family != AF_INET) return String();
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return UTF8ToString(buf);
}

// The default gateway of an interface from the kernel's route table
// (destination 0, gateway in host-order hex).
String GatewayOf(const std::string& interfaceName)
{
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, dest, gateway;
        if (!(f >> name >> dest >> gateway) || name != interfaceName || dest != "00000000") continue;
        in_addr a{};
        a.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, buf, sizeof buf);
        return UTF8ToString(buf);
    }
    return String();
}

std::vector<String> NameServers()
{
    std::vector<String> servers;
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string word, address;
        if (f >> word >> address && word == "nameserver" && address.find(':') == std::string::npos)
            servers.push_back(UTF8ToString(address));
    }
    return servers;
}

class TLinuxAdapters : public TAdaptersProvider {
public:
    bool Available() override { return true; }

    Cardinal GetAdaptersInfo(std::vector<TAdapterInfo>* adapters, Cardinal& size) override
    {
        std::vector<TAdapterInfo> found = Read();
        if (found.empty()) return ERROR_NO_DATA;
        Cardinal needed = static_cast<Cardinal>(found.size() * 640); // the system's record size
        if (!adapters || size < needed) {
            size = needed;
            return ERROR_BUFFER_OVERFLOW;
        }
        *adapters = std::move(found);
        return 0;
    }

    Cardinal GetPerAdapterInfo(Cardinal, std::vector<String>* dnsServers, Cardinal& size) override
    {
        std::vector<String> servers = NameServers();
        Cardinal needed = static_cast<Cardinal>(16 + servers.size() * 40);
        if (!dnsServers || size < needed) {
            size = needed;
            return ERROR_BUFFER_OVERFLOW;
        }
        *dnsServers = std::move(servers);
        return 0;
    }

private:
    static std::vector<TAdapterInfo> Read()
    {
        std::vector<TAdapterInfo> list;
        ifaddrs* all = nullptr;
        if (::getifaddrs(&all) != 0) return list;
        for (ifaddrs* i = all; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
            TAdapterInfo a;
            a.Index = ::if_nametoindex(i->ifa_name);
            a.IpAddress = Dotted(i->ifa_addr);
            a.IpMask = Dotted(i->ifa_netmask);
            a.Gateway = GatewayOf(i->ifa_name);
            list.push_back(a);
        }
        ::freeifaddrs(all);
        return list;
    }
};

TLinuxAdapters g_linuxAdapters;
std::atomic<TAdaptersProvider*> g_adaptersProvider{nullptr};

} // namespace

TAdaptersProvider& AdaptersProvider()
{
    TAdaptersProvider* p = g_adaptersProvider.load();
    return p ? *p : g_linuxAdapters;
}

void SetAdaptersProvider(TAdaptersProvider* provider) { g_adaptersProvider.store(provider); }
