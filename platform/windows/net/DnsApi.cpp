// DNS queries over the system resolver and the answer parser.
#include "windows/net/DnsApi.h"

#include "rtl/Utf.h"

#include <arpa/nameser.h>
#include <cassert>
#include <netinet/in.h>
#include <resolv.h>

namespace {

Word ReadWord(const Byte* p) { return static_cast<Word>((p[0] << 8) | p[1]); }

Cardinal ReadCardinal(const Byte* p)
{
    return (Cardinal(p[0]) << 24) | (Cardinal(p[1]) << 16) | (Cardinal(p[2]) << 8) | Cardinal(p[3]);
}

// Reads the name at pos into text and moves pos past it (past the first
// pointer when the name is compressed). False for a malformed name.
bool ReadDnsName(const Byte* data, std::size_t size, std::size_t& pos, String& text)
{
    text.clear();
    std::size_t at = pos;
    std::size_t wire = 1; // bytes the name takes uncompressed, its final zero included
    bool jumped = false;
    for (;;) {
        if (at >= size) return false;
        const Byte len = data[at];
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= size) return false;
            const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | data[at + 1];
            // Only backward pointers: every jump then makes progress
            // towards the start, so a loop cannot form.
            if (target >= at) return false;
            if (!jumped) pos = at + 2;
            jumped = true;
            at = target;
            continue;
        }
        if ((len & 0xC0) != 0) return false; // the reserved label kinds
        if (len == 0) {
            if (!jumped) pos = at + 1;
            return true;
        }
        wire += len + 1u;
        if (wire > 255 || at + 1 + len > size) return false;
        if (!text.empty()) text += u'.';
        // Names are ASCII on the wire; other bytes are kept as Latin-1 so
        // that any answer converts.
        for (std::size_t i = 0; i < len; ++i) text += static_cast<Char>(data[at + 1 + i]);
        at += 1 + len;
    }
}

} // namespace

namespace {

Integer ParseDnsAnswers(const Byte* data, std::size_t size, Word type, std::vector<DnsAnswer>& answers)
{
    if (data == nullptr || size < 12) return DNS_ERROR_BAD_PACKET;
    const Word flags = ReadWord(data + 2);
    if ((flags & 0x8000) == 0) return DNS_ERROR_BAD_PACKET; // not a response
    const Integer rcode = flags & 0x000F;
    if (rcode != 0) return 9000 + rcode;
    const Word questions = ReadWord(data + 4);
    const Word count = ReadWord(data + 6);
    std::size_t pos = 12;
    String name;
    for (Word i = 0; i < questions; ++i) {
        if (!ReadDnsName(data, size, pos, name) || pos + 4 > size) return DNS_ERROR_BAD_PACKET;
        pos += 4;
    }
    for (Word i = 0; i < count; ++i) {
        DnsAnswer answer;
        if (!ReadDnsName(data, size, pos, answer.Name) || pos + 10 > size) return DNS_ERROR_BAD_PACKET;
        answer.Type = ReadWord(data + pos);
        const Word cls = ReadWord(data + pos + 2);
        answer.Ttl = ReadCardinal(data + pos + 4);
        const std::size_t rdlength = ReadWord(data + pos + 8);
        pos += 10;
        if (pos + rdlength > size) return DNS_ERROR_BAD_PACKET;
        const std::size_t end = pos + rdlength;
        if (answer.Type == type && cls == 1 /* IN */) {
            if (type == DNS_TYPE_MX) {
                if (rdlength < 3) return DNS_ERROR_BAD_PACKET;
                answer.Preference = ReadWord(data + pos);
                std::size_t at = pos + 2;
                // The exchange may point anywhere before it, but must not
                // run past its own record.
                if (!ReadDnsName(data, end, at, answer.Exchange) || at != end) return DNS_ERROR_BAD_PACKET;
            }
            answers.push_back(std::move(answer));
        }
        pos = end;
    }
    return answers.empty() ? DNS_INFO_NO_RECORDS : 0;
}

} // namespace

Integer ParseDnsResponse(const Byte* data, std::size_t size, Word type, std::vector<DnsAnswer>& answers)
{
    answers.clear();
    const Integer status = ParseDnsAnswers(data, size, type, answers);
    // A message that fails part-way yields no records at all.
    if (status != 0) answers.clear();
    return status;
}

Integer DnsQuery_W(const String& name, Word type, Cardinal options, void* extra, DNS_RECORD** results,
                   void* reserved)
{
    assert(results != nullptr && options == 0 && extra == nullptr && reserved == nullptr);
    (void)options;
    (void)extra;
    (void)reserved;
    *results = nullptr;
    const UTF8String host = StringToUTF8(name);
    if (host.empty() || host.find('\0') != UTF8String::npos) return DNS_ERROR_INVALID_NAME_STATUS;

    // A private resolver state: the calling thread's own would be shared
    // with whatever else in the process resolves names.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return DNS_ERROR_TIMEOUT_STATUS;
    Byte query[NS_PACKETSZ];
    std::vector<Byte> answer(65536);
    Integer status = 0;
    const int qlen = res_nmkquery(&state, ns_o_query, host.c_str(), ns_c_in, type, nullptr, 0, nullptr, query,
                                  sizeof query);
    if (qlen < 0) {
        status = DNS_ERROR_INVALID_NAME_STATUS;
    } else {
        const int alen = res_nsend(&state, query, qlen, answer.data(), static_cast<int>(answer.size()));
        if (alen < 0) {
            status = DNS_ERROR_TIMEOUT_STATUS; // no server answered
        } else {
            std::vector<DnsAnswer> parsed;
            status = ParseDnsResponse(answer.data(), static_cast<std::size_t>(alen), type, parsed);
            DNS_RECORD** tail = results;
            for (DnsAnswer& a : parsed) {
                auto* record = new DNS_RECORD;
                record->pName = std::move(a.Name);
                record->wType = a.Type;
                record->dwTtl = a.Ttl;
                record->NameExchange = std::move(a.Exchange);
                record->wPreference = a.Preference;
                *tail = record;
                tail = &record->pNext;
            }
            if (status != 0) {
                DnsRecordListFree(*results, DnsFreeRecordList);
                *results = nullptr;
            }
        }
    }
    res_nclose(&state);
    return status;
}

void DnsRecordListFree(DNS_RECORD* list, DNS_FREE_TYPE)
{
    while (list != nullptr) {
        DNS_RECORD* next = list->pNext;
        delete list;
        list = next;
    }
}
