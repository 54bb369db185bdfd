// The network layer under the SMTP client: address resolution, the counted
// start of the sockets interface, the socket pair's failures, and the DNS
// answer reading behind the mail-exchanger look-up.
#include "pallixlog/ESocket.h"

#include "rtl/Utf.h"
#include "windows/net/DnsApi.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <string>

namespace {

Cardinal V4(const char* text) { return inet_addr(text); }

TEST(SocketLayer, ResolvesIPv4WithoutLookupForNumbersAndNoneForUnknownNames)
{
    const struct {
        const Char* host;
        Cardinal expected;
    } cases[] = {
        {u"", 0},
        {u"127.0.0.1", V4("127.0.0.1")},
        {u"10.1.2.3", V4("10.1.2.3")},
        {u"localhost", V4("127.0.0.1")},
        // A reserved name that no resolver answers.
        {u"no-such-host.invalid", INADDR_NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveIPv4(c.host, 25, true), c.expected) << StringToUTF8(c.host);
}

TEST(SocketLayer, ResolvesOnlyNumericIPv6)
{
    const std::array<Byte, 16> loopback = ResolveIPv6(u"::1", 25);
    EXPECT_EQ(loopback[15], 1);
    const std::array<Byte, 16> none = ResolveIPv6(u"localhost", 25);
    EXPECT_EQ(none, (std::array<Byte, 16>{}));
}

TEST(SocketLayer, SocketsCreatedInTurnStartWinSockOnceWhileTheUnitIsLoaded)
{
    ESocketStart();
    const Integer before = WSAStartupCalls();
    for (int i = 0; i < 2; ++i) {
        TCustomSocket socket(u"127.0.0.1", 100, 100, 100, npTCP4, 25);
        EXPECT_GE(WinSockUseCount(), 2);
    }
    EXPECT_EQ(WSAStartupCalls(), before);
    ESocketStop();
    EXPECT_EQ(WinSockUseCount(), 0);
    // Without the unit, each socket starts and stops on its own.
    const Integer cleanups = WSACleanupCalls();
    { TCustomSocket socket(u"127.0.0.1", 100, 100, 100, npTCP4, 25); }
    EXPECT_EQ(WSAStartupCalls(), before + 1);
    EXPECT_EQ(WSACleanupCalls(), cleanups + 1);
}

TEST(SocketLayer, CallsOnAClosedSocketFailWithTheWinSockError)
{
    TCustomSocket socket(u"127.0.0.1", 100, 100, 100, npTCP4, 25);
    char buffer[4];
    EXPECT_EQ(socket.Recv(buffer, 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), Cardinal(WSAENOTSOCK));
    EXPECT_FALSE(socket.Bind());
    EXPECT_EQ(WSAGetLastError(), Cardinal(WSAEINVAL));
    String address;
    Cardinal port = 0;
    EXPECT_FALSE(socket.GetRemoteAddress(address, port));
}

TEST(SocketLayer, ConnectingToAClosedPortReportsRefusal)
{
    // A port just released by a listener of our own is closed.
    TCustomSocket listener(u"127.0.0.1", 100, 100, 100, npTCP4, 0);
    ASSERT_TRUE(listener.Open());
    ASSERT_TRUE(listener.Bind());
    String address;
    Cardinal port = 0;
    ASSERT_TRUE(listener.GetLocalAddress(address, port));
    EXPECT_EQ(address, u"127.0.0.1");
    listener.Close();

    TCustomSocket socket(u"127.0.0.1", 100, 100, 100, npTCP4, port);
    ASSERT_TRUE(socket.Open());
    EXPECT_FALSE(socket.Connect());
    EXPECT_EQ(WSAGetLastError(), Cardinal(WSAECONNREFUSED));
}

// --- DNS answers ------------------------------------------------------------------------

std::string SocketTestsName(std::initializer_list<const char*> labels)
{
    std::string out;
    for (const char* l : labels) {
        out += static_cast<char>(std::char_traits<char>::length(l));
        out += l;
    }
    return out + '\0';
}

// A name of four labels whose labels and length bytes take `bytes` bytes
// (the final zero not counted).
std::string LongName(std::size_t bytes)
{
    std::string out;
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t len = std::min<std::size_t>(63, left - 1);
        out += static_cast<char>(len);
        out += std::string(len, 'a');
        left -= len + 1;
    }
    return out + '\0';
}

std::string U16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A response to one MX question for example.com with the given answers.
std::string Response(unsigned flags, const std::vector<std::string>& answers)
{
    std::string m = U16(0x1234) + U16(flags) + U16(1) + U16(static_cast<unsigned>(answers.size())) + U16(0) + U16(0);
    m += SocketTestsName({"example", "com"}) + U16(15) + U16(1);
    for (const std::string& a : answers) m += a;
    return m;
}

// An MX answer naming the question (pointer to offset 12) with a
// preference and an exchange in the given wire form.
std::string MxAnswer(unsigned preference, const std::string& exchange, unsigned type = 15)
{
    const std::string rdata = U16(preference) + exchange;
    return std::string("\xC0\x0C", 2) + U16(type) + U16(1) + std::string("\0\0\x0E\x10", 4) +
           U16(static_cast<unsigned>(rdata.size())) + rdata;
}

Integer Parse(const std::string& m, std::vector<DnsAnswer>& answers)
{
    return ParseDnsResponse(reinterpret_cast<const Byte*>(m.data()), m.size(), DNS_TYPE_MX, answers);
}

TEST(DnsAnswer, KeepsMxRecordsInAnswerOrderWithCompressedNames)
{
    // The second exchange ends with a pointer to "example.com" in the
    // question; the preference order is not the answer order.
    const std::string m = Response(0x8180, {MxAnswer(20, SocketTestsName({"mx2", "example", "com"})),
                                            MxAnswer(10, std::string("\x03mx1\xC0\x0C", 6)),
                                            MxAnswer(0, SocketTestsName({"x"}), 1 /* an A record: skipped */)});
    std::vector<DnsAnswer> answers;
    ASSERT_EQ(Parse(m, answers), 0);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].Exchange, u"mx2.example.com");
    EXPECT_EQ(answers[0].Preference, 20);
    EXPECT_EQ(answers[0].Name, u"example.com");
    EXPECT_EQ(answers[0].Ttl, 3600u);
    EXPECT_EQ(answers[1].Exchange, u"mx1.example.com");
}

TEST(DnsAnswer, FailuresComeBackAsPlatformStatuses)
{
    const std::string good = Response(0x8180, {MxAnswer(10, SocketTestsName({"mx", "example", "com"}))});
    const std::string two =
        Response(0x8180, {MxAnswer(10, SocketTestsName({"mx", "example", "com"})), MxAnswer(20, SocketTestsName({"mx2", "example", "com"}))});
    const struct {
        const char* what;
        std::string message;
        Integer status;
    } cases[] = {
        {"name error", Response(0x8183, {}), DNS_ERROR_RCODE_NAME_ERROR},
        {"server failure", Response(0x8182, {}), 9002},
        {"no MX records", Response(0x8180, {}), DNS_INFO_NO_RECORDS},
        {"a query, not a response", Response(0x0100, {}), DNS_ERROR_BAD_PACKET},
        {"short header", good.substr(0, 11), DNS_ERROR_BAD_PACKET},
        {"cut inside the answer", good.substr(0, good.size() - 3), DNS_ERROR_BAD_PACKET},
        // The good first record is not handed out either.
        {"cut inside the second answer", two.substr(0, two.size() - 3), DNS_ERROR_BAD_PACKET},
        {"pointer to itself", Response(0x8180, {MxAnswer(10, std::string("\xC0\x2B", 2))}), DNS_ERROR_BAD_PACKET},
        {"forward pointer", Response(0x8180, {MxAnswer(10, std::string("\xC0\x7F", 2))}), DNS_ERROR_BAD_PACKET},
        {"exchange past its record", Response(0x8180, {MxAnswer(10, std::string("\x05mx", 3))}),
         DNS_ERROR_BAD_PACKET},
        // 256 wire bytes with the final zero: one over the limit.
        {"exchange longer than a name may be", Response(0x8180, {MxAnswer(10, LongName(255))}), DNS_ERROR_BAD_PACKET},
    };
    // 255 wire bytes is the longest name: 253 characters of text.
    std::vector<DnsAnswer> longest;
    ASSERT_EQ(Parse(Response(0x8180, {MxAnswer(10, LongName(254))}), longest), 0);
    ASSERT_EQ(longest.size(), 1u);
    EXPECT_EQ(longest[0].Exchange.size(), 253u);
    for (const auto& c : cases) {
        std::vector<DnsAnswer> answers;
        EXPECT_EQ(Parse(c.message, answers), c.status) << c.what;
        EXPECT_TRUE(answers.empty()) << c.what;
    }
}

TEST(DnsAnswer, MailExchangerIsTheLowestPreferenceOrTheDomainItself)
{
    // Lists as the query hands them out: (preference, exchange) in answer
    // order; an empty exchange is the root name.
    const auto choose = [](Integer status, const std::vector<std::pair<Word, const Char*>>& list) {
        std::vector<DNS_RECORD> records(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            records[i].wPreference = list[i].first;
            records[i].NameExchange = list[i].second;
            if (i + 1 < list.size()) records[i].pNext = &records[i + 1];
        }
        return ChooseMailExchanger(u"example.com", status, records.empty() ? nullptr : records.data());
    };
    EXPECT_EQ(choose(0, {{20, u"mx2.example.com"}, {10, u"mx1.example.com"}, {10, u"mx1b.example.com"}}),
              u"mx1.example.com");
    EXPECT_EQ(choose(0, {{5, u"only.example.com"}}), u"only.example.com");
    // No MX records: the domain is its own mail exchanger.
    EXPECT_EQ(choose(DNS_INFO_NO_RECORDS, {}), u"example.com");
    // A root exchange among real ones is passed over; alone, it says the
    // domain takes no mail.
    EXPECT_EQ(choose(0, {{0, u""}, {10, u"mx.example.com"}}), u"mx.example.com");
    const struct {
        Integer status;
        std::vector<std::pair<Word, const Char*>> list;
        Integer raised;
        const Char* message;
    } failures[] = {
        {0, {{0, u""}}, DNS_INFO_NO_RECORDS, u"DNS error #9501"},
        {DNS_ERROR_RCODE_NAME_ERROR, {}, 9003, u"DNS error #9003"},
        {3, {}, 3, u"DNS_RCODE_NAME_ERROR"},
    };
    for (const auto& f : failures) {
        try {
            choose(f.status, f.list);
            ADD_FAILURE() << "no error for status " << f.status;
        } catch (const EDNSError& e) {
            EXPECT_EQ(e.GetErrorCode(), f.raised);
            EXPECT_EQ(e.GetMessage(), f.message);
        }
    }
    // A name that cannot be asked for fails before any query is sent.
    EXPECT_THROW(GetMailExchanger(u"someone@  "), EDNSError);
}

TEST(DnsAnswer, StatusMessagesNameResponseCodesOrTheNumber)
{
    EXPECT_EQ(DNSErrorMessage(3), u"DNS_RCODE_NAME_ERROR");
    EXPECT_EQ(DNSErrorMessage(18), u"DNS_RCODE_BADTIME");
    EXPECT_EQ(DNSErrorMessage(11), u"DNS error #11");
    // What the query itself answers for a domain that does not exist.
    EXPECT_EQ(DNSErrorMessage(DNS_ERROR_RCODE_NAME_ERROR), u"DNS error #9003");
    const EDNSError e(9003, DNSErrorMessage(9003));
    EXPECT_EQ(e.GetErrorCode(), 9003);
    EXPECT_EQ(e.GetMessage(), u"DNS error #9003");
}

} // namespace
