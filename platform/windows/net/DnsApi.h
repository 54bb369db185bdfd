// The platform's DNS query call for the record types the logger asks for
// (the mail exchangers of a domain), over the system resolver: the query
// is built and sent by the resolver library and its answer is read by our
// own parser, so that failures come back as the platform's status numbers
// (9000 + the server's response code, "no records", "bad packet", time-out).
#pragma once

#include "rtl/RtlTypes.h"

#include <cstddef>
#include <vector>

constexpr Word DNS_TYPE_MX = 15;
constexpr Integer DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
constexpr Integer DNS_ERROR_RCODE_NAME_ERROR = 9003;
constexpr Integer DNS_INFO_NO_RECORDS = 9501;
constexpr Integer DNS_ERROR_BAD_PACKET = 9502;
constexpr Integer DNS_ERROR_INVALID_NAME_STATUS = 123;
constexpr Integer DNS_ERROR_TIMEOUT_STATUS = 1460;

// One answer record of the asked type, in the order of the answer.
struct DNS_RECORD {
    DNS_RECORD* pNext = nullptr;
    String pName;
    Word wType = 0;
    Cardinal dwTtl = 0;
    // For DNS_TYPE_MX: the exchange host and its preference.
    String NameExchange;
    Word wPreference = 0;
};

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1 };

// Queries the name for one record type. 0 fills *results with a list the
// caller frees with DnsRecordListFree; any other status leaves it nil.
// options and the reserved pointers are accepted as the platform's are and
// must be 0/nil.
Integer DnsQuery_W(const String& name, Word type, Cardinal options, void* extra, DNS_RECORD** results,
                   void* reserved);
void DnsRecordListFree(DNS_RECORD* list, DNS_FREE_TYPE freeType);

// The parser behind DnsQuery_W: reads one response message and keeps the
// answers of the type asked for (class IN). Returns 0, 9000 + a non-zero
// response code, DNS_INFO_NO_RECORDS or DNS_ERROR_BAD_PACKET. Any input is
// safe: names are bounded (255 bytes) and compression pointers must point
// backwards.
struct DnsAnswer {
    String Name;
    Word Type = 0;
    Cardinal Ttl = 0;
    String Exchange;
    Word Preference = 0;
};
Integer ParseDnsResponse(const Byte* data, std::size_t size, Word type, std::vector<DnsAnswer>& answers);
