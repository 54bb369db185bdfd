// DNS responses as the mail-exchanger look-up reads them: any bytes give a
// status without faulting, a success has records, a failure none, every
// name stays within the wire limit, and the status text never fails.
#include "pallixlog/ESocket.h"
#include "windows/net/DnsApi.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<DnsAnswer> answers;
    const Integer status = ParseDnsResponse(data, size, DNS_TYPE_MX, answers);
    Check((status == 0) == !answers.empty());
    for (const DnsAnswer& a : answers) {
        Check(a.Type == DNS_TYPE_MX);
        // 255 wire bytes hold at most 253 characters of dotted text.
        Check(a.Name.size() <= 253 && a.Exchange.size() <= 253);
    }
    Check(!DNSErrorMessage(status).empty());
    return 0;
}
