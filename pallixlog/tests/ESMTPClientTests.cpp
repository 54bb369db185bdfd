// The SMTP client against a scripted server on 127.0.0.1: the command
// dialogue, multi-line replies and the feature list, both forms of
// authentication, the errors it raises (with the conversation), time-outs,
// and TLS both from the first byte and through STARTTLS, with the server
// certificate's checks (validity, chain, revocation where a CRL is given,
// host name) and the IgnoreSSLErrors override, client certificates from a
// certificate file, and records that arrive in pieces.
#include "pallixlog/ESMTPClient.h"

#include "FakeSmtpServer.h"
#include "pallixlog/EEncoding.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <openssl/pkcs12.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using smtptest::CertificateFacts;
using smtptest::FakeSmtpServer;
using smtptest::Session;
using smtptest::TempFile;
using smtptest::TestCertificate;
using smtptest::TrustedRoots;

// The client's time-outs where a test does not judge one: long enough that
// only a hang reaches them, however slowly a busy machine (or a thread
// sanitizer's TLS handshake) lets the server answer.
constexpr Cardinal kPatientMs = 120000;

// A client of the test server that counts how often it had to wait for
// bytes, and how many of those waits ran out.
template <class Client>
class Counted : public Client {
public:
    Counted(const String& host, unsigned port, Cardinal recvTimeout)
        : Client(host, recvTimeout, kPatientMs, kPatientMs, WS_IPPROTO_TCP, WS_SOCK_STREAM, WS_AF_INET, port)
    {
    }
    int Waits = 0;
    int WaitsRunOut = 0;
    // Set (for the server's thread to see) once the client waits with part
    // of a reply in hand.
    std::atomic<bool>* MidReply = nullptr;

protected:
    bool WaitForData(Cardinal timeout) override
    {
        ++Waits;
        if (MidReply != nullptr && !this->FPending.empty()) *MidReply = true;
        const bool ready = Client::WaitForData(timeout);
        if (!ready) ++WaitsRunOut;
        return ready;
    }
};

template <class Client = TPallixClientSMTP>
std::unique_ptr<Counted<Client>> MakeClient(const FakeSmtpServer& server, Cardinal recvTimeout = kPatientMs,
                                          const String& host = u"127.0.0.1")
{
    return std::make_unique<Counted<Client>>(host, server.Port(), recvTimeout);
}

std::string B64(const std::string& bytes) { return StringToUTF8(Base64EncodeString(bytes)); }

// Greets, answers EHLO with the given features (or HELO), then answers every
// further command from the table, QUIT with 221.
void Dialogue(Session& s, const std::vector<std::string>& features,
              const std::vector<std::pair<std::string, std::string>>& answers)
{
    s.Send("220 test.local ESMTP ready\r\n");
    const std::string hello = s.ReadLine();
    if (hello.rfind("EHLO", 0) == 0) {
        std::vector<std::string> lines{"250-test.local greets you"};
        for (const std::string& f : features) lines.push_back("250-" + f);
        lines.back()[3] = ' ';
        s.SendLines(lines);
    } else {
        s.Send("250 test.local\r\n");
    }
    for (;;) {
        const std::string line = s.ReadLine();
        if (line.empty()) return;
        if (line == "QUIT") {
            s.Send("221 bye\r\n");
            return;
        }
        std::string reply = "500 unexpected\r\n";
        for (const auto& [command, answer] : answers)
            if (line == command) reply = answer + "\r\n";
        s.Send(reply);
    }
}

TEST(SMTPClient, EhloFeaturesDecideAuthLoginAndTheDialogueEndsWithQuit)
{
    // Non-ASCII letters in the user name go out as UTF-8 before Base64.
    const String user = u"J\u00F6rg";
    const std::string userB64 = B64("J\xC3\xB6rg");
    FakeSmtpServer server([&](Session& s) {
        Dialogue(s, {"AUTH=LOGIN", "SIZE 1000"},
                 {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {userB64, "334 UGFzc3dvcmQ6"}, {B64("secret"), "235 ok"},
                  {"RSET", "250 reset"}});
    });
    auto client = MakeClient(server);
    std::vector<std::pair<Integer, Integer>> progress;
    client->SetOnSent([&](TPallixClientSocket*, Integer position, Integer total) {
        progress.emplace_back(position, total);
    });
    ASSERT_TRUE(client->Open());
    EXPECT_TRUE(client->GetConnected());
    EXPECT_TRUE(client->Hello(u"sender.local", user, u"secret"));
    EXPECT_EQ(client->GetFeatures(), (std::vector<String>{u"AUTH=LOGIN", u"SIZE 1000"}));
    EXPECT_TRUE(client->SupportsFeature(u"AUTH LOGIN"));
    EXPECT_TRUE(client->SupportsFeature(u"size"));
    EXPECT_FALSE(client->SupportsFeature(u"AUTH PLAIN"));
    const String log = client->GetLog();
    EXPECT_NE(log.find(u"Connecting to 127.0.0.1:" + IntToStr(server.Port()) + u" -> 127.0.0.1"), String::npos);
    EXPECT_NE(log.find(u"Connected to 127.0.0.1:"), String::npos);
    EXPECT_NE(log.find(u"250-test.local greets you"), String::npos);
    // The password never reaches the log.
    EXPECT_EQ(log.find(UTF8ToString(B64("secret"))), String::npos);
    client->Close();
    EXPECT_FALSE(client->GetConnected());
    EXPECT_TRUE(client->GetLog().empty());
    server.Join();
    EXPECT_EQ(server.Lines(), (std::vector<std::string>{"EHLO sender.local", "AUTH LOGIN", userB64, B64("secret"),
                                                         "RSET", "QUIT"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (std::pair<Integer, Integer>{20, 19})); // "EHLO sender.local\r\n"
}

TEST(SMTPClient, LowerCaseAuthParametersTryLoginFirstThenPlain)
{
    const std::string plain = B64(std::string("user\0user\0pw", 12));
    FakeSmtpServer server([&](Session& s) {
        Dialogue(s, {"AUTH login plain"},
                 {{"AUTH LOGIN", "502 not that one"}, {"AUTH PLAIN " + plain, "235 ok"}, {"RSET", "250 reset"}});
    });
    auto client = MakeClient(server);
    client->Open();
    EXPECT_TRUE(client->Hello(u"me", u"user", u"pw"));
    EXPECT_FALSE(client->SupportsFeature(u"AUTH LOGIN"));
    EXPECT_TRUE(client->SupportsFeature(u"AUTH login"));
    client->Close();
    server.Join();
    EXPECT_EQ(server.Lines(),
              (std::vector<std::string>{"EHLO me", "AUTH LOGIN", "AUTH PLAIN " + plain, "RSET", "QUIT"}));
}

TEST(SMTPClient, RefusedAuthenticationAnswersFalseWithoutRaising)
{
    FakeSmtpServer server([&](Session& s) {
        Dialogue(s, {"AUTH PLAIN"}, {{"AUTH PLAIN " + B64(std::string("u\0u\0p", 5)), "502 no auth here"}});
    });
    auto client = MakeClient(server);
    client->Open();
    EXPECT_FALSE(client->Hello(u"me", u"u", u"p"));
    EXPECT_EQ(client->GetLastCode(), 502u);
    client->Close();
}

TEST(SMTPClient, WithoutUserNameGreetsWithHeloAndNamesItself)
{
    FakeSmtpServer server([&](Session& s) { Dialogue(s, {}, {{"RSET", "250 reset"}}); });
    auto client = MakeClient(server);
    client->Open();
    EXPECT_TRUE(client->Hello(u"  ", u"", u""));
    EXPECT_TRUE(client->GetFeatures().empty());
    client->Close();
    server.Join();
    ASSERT_FALSE(server.Lines().empty());
    const std::string helo = server.Lines()[0];
    ASSERT_EQ(helo.rfind("HELO ", 0), 0u) << helo;
    const std::string name = helo.substr(5);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.[]"),
              std::string::npos);
}

TEST(SMTPClient, WrongPasswordRaisesWithTheServersReplyAndTellsOnErrorFirst)
{
    FakeSmtpServer server([&](Session& s) {
        Dialogue(s, {"AUTH LOGIN"},
                 {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {B64("u"), "334 UGFzc3dvcmQ6"},
                  {B64("bad"), "535 5.7.8 Authentication credentials invalid"}});
    });
    auto client = MakeClient(server);
    Cardinal toldCode = 0;
    String toldText;
    client->SetOnError([&](TPallixClientSocket*, Cardinal code, const String& text) {
        toldCode = code;
        toldText = text;
    });
    client->Open();
    try {
        client->Hello(u"me", u"u", u"bad");
        FAIL() << "no error raised";
    } catch (const EPallixSocketErrorLogged& e) {
        EXPECT_EQ(e.GetErrorCode(), 535u);
        EXPECT_EQ(e.GetMessage(),
                  u"Can't execute command \"********\"\r\n535 5.7.8 Authentication credentials invalid");
        EXPECT_EQ(e.GetDescription(), toldText);
    }
    EXPECT_EQ(toldCode, 535u);
    EXPECT_NE(toldText.find(u"Error log:\r\n535 5.7.8"), String::npos);
    EXPECT_NE(toldText.find(u"Error code: 535;"), String::npos);
    EXPECT_NE(toldText.find(u"Connection: 127.0.0.1:"), String::npos);
    EXPECT_NE(toldText.find(u"Socket log:\r\nConnecting to"), String::npos);
    EXPECT_EQ(toldText.find(UTF8ToString(B64("bad"))), String::npos);
    client->Close();
}

TEST(SMTPClient, QuietErrorsRaiseTheSilentAbort)
{
    FakeSmtpServer server([&](Session& s) { Dialogue(s, {}, {{"NOOP", "451 try later"}}); });
    auto client = MakeClient(server);
    client->SetQuietErrors(true);
    client->Open();
    client->Ehlo(u"me", false);
    try {
        client->SendCommand("NOOP", {250});
        FAIL() << "no error raised";
    } catch (const EPallixSocketError&) {
        FAIL() << "a socket error despite QuietErrors";
    } catch (const EAbort& e) {
        EXPECT_EQ(e.GetMessage(), u"Can't execute command \"NOOP\"\r\n451 try later");
    }
    client->Close();
}

TEST(SMTPClient, ServerThatNeverAnswersTimesOut)
{
    FakeSmtpServer server([](Session& s) { s.ReadLine(); });
    auto client = MakeClient(server, 200);
    try {
        client->Open();
        FAIL() << "no error raised";
    } catch (const EPallixSocketErrorLogged& e) {
        EXPECT_EQ(e.GetMessage(), u"Socket timeout");
    }
    client->Close();
}

TEST(SMTPClient, MultiLineReplySplitAcrossSegmentsIsReadAsOneReply)
{
    std::atomic<bool> midReply{false};
    FakeSmtpServer server([&](Session& s) {
        s.Send("220 ready\r\n");
        s.ReadLine(); // EHLO
        s.Send("250-test.local greets you\r\n250-AUTH LOGIN\r\n");
        // The rest follows only once the client waits with half a reply (the
        // bound only keeps a client that never waits from hanging the test).
        for (int i = 0; i < 6000 && !midReply; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.Send("250-SIZE 1000\r\n250 8BITMIME\r\n");
        s.ReadLine(); // NOOP
        s.Send("250 fine\r\n");
        s.ReadLine();
        s.Send("221 bye\r\n");
    });
    auto client = MakeClient(server);
    client->MidReply = &midReply;
    client->Open();
    EXPECT_TRUE(client->Ehlo(u"me", true));
    EXPECT_TRUE(midReply);
    EXPECT_EQ(client->GetFeatures(), (std::vector<String>{u"AUTH LOGIN", u"SIZE 1000", u"8BITMIME"}));
    // The tail of the split reply did not pass for the next command's.
    EXPECT_TRUE(client->SendCommand("NOOP", {250}));
    EXPECT_EQ(client->GetLastReply(), "250 fine\r\n");
    client->Close();
}

TEST(SMTPClient, EachReplyEndsAtItsLastLineWithoutWaitingForSilence)
{
    FakeSmtpServer server([&](Session& s) {
        Dialogue(s, {"AUTH LOGIN", "SIZE 1000"},
                 {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {B64("u"), "334 UGFzc3dvcmQ6"}, {B64("pw"), "235 ok"},
                  {"RSET", "250 reset"},
                  // Two replies in one write: the second waits for the next read.
                  {"NOOP", "250 first\r\n250-second\r\n250 done"}});
    });
    auto client = MakeClient(server);
    client->Open();
    EXPECT_TRUE(client->Hello(u"me", u"u", u"pw"));
    EXPECT_TRUE(client->SendCommand("NOOP", {250}));
    EXPECT_EQ(client->GetLastReply(), "250 first\r\n");
    EXPECT_TRUE(client->GetText({250}));
    EXPECT_EQ(client->GetLastReply(), "250-second\r\n250 done\r\n");
    // Every wait ended with bytes arriving: none waited out a pause after
    // a reply. The server wrote nine times (the EHLO reply line by line).
    EXPECT_EQ(client->WaitsRunOut, 0);
    EXPECT_LE(client->Waits, 9);
    client->Close();
    server.Join();
    EXPECT_EQ(server.Lines().back(), "QUIT");
}

TEST(SMTPClient, SendThatTimesOutRaisesWSAETIMEDOUT)
{
    std::atomic<bool> done{false};
    FakeSmtpServer server([&](Session& s) {
        s.Send("220 ready\r\n");
        // Reads nothing, so that the client's sending stalls, until the
        // client is done (the bound only keeps a client that never times
        // out from hanging the test).
        for (int i = 0; i < 60000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    Counted<TPallixClientSMTP> client(u"127.0.0.1", server.Port(), kPatientMs);
    client.SetSendTimeout(200);
    ASSERT_TRUE(client.Open());
    // Small buffers make the stall come after little data.
    const int small = 4096;
    ::setsockopt(static_cast<int>(client.GetHandle()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Cardinal told = 0;
    client.SetOnError([&](TPallixClientSocket*, Cardinal code, const String&) { told = code; });
    try {
        client.SendText(AnsiString(8 << 20, 'x'));
        ADD_FAILURE() << "no error raised";
    } catch (const EPallixSocketErrorLogged& e) {
        EXPECT_EQ(e.GetErrorCode(), Cardinal(WSAETIMEDOUT));
        EXPECT_EQ(e.GetMessage(), u"Error into \"send\"");
    }
    EXPECT_EQ(told, Cardinal(WSAETIMEDOUT));
    EXPECT_FALSE(client.GetConnected());
    done = true;
}

TEST(SMTPClient, RejectedGreetingCannotOpen)
{
    FakeSmtpServer server([](Session& s) {
        s.Send("554 no service\r\n");
        s.ReadLine();
    });
    auto client = MakeClient(server);
    try {
        client->Open();
        FAIL() << "no error raised";
    } catch (const EPallixSocketErrorLogged& e) {
        EXPECT_EQ(e.GetMessage(), u"Can't open the socket\r\n554 no service");
        EXPECT_EQ(e.GetErrorCode(), 554u);
    }
    client->Close();
    server.Join();
    EXPECT_EQ(server.Lines().front(), "QUIT");
}

TEST(SMTPClient, RefusedConnectionRaisesTheSocketErrorAndStaysClosed)
{
    unsigned port;
    {
        FakeSmtpServer server([](Session&) {});
        port = server.Port();
        TCustomSocket poke(u"127.0.0.1", 100, 100, 100, npTCP4, port);
        poke.Open();
        poke.Connect();
    }
    Counted<TPallixClientSMTP> client(u"127.0.0.1", port, 500);
    try {
        client.Open();
        FAIL() << "no error raised";
    } catch (const EPallixSocketErrorLogged& e) {
        EXPECT_EQ(e.GetErrorCode(), Cardinal(WSAECONNREFUSED));
        EXPECT_EQ(e.GetMessage(), u"Error into \"connect\"");
    }
    EXPECT_FALSE(client.GetConnected());
    EXPECT_THROW(client.TPallixClientSocket::Close(), EPallixSocketErrorLogged);
}

TEST(SMTPClient, StartTlsAbsentKeepsThePlainConversation)
{
    const std::string plain = B64(std::string("user\0user\0pw", 12));
    FakeSmtpServer server([&](Session& s) {
        Dialogue(s, {"SIZE 10", "AUTH PLAIN"}, {{"AUTH PLAIN " + plain, "235 ok"}, {"RSET", "250 reset"}});
    });
    auto client = MakeClient<TPallixClientSMTPTLS>(server);
    client->Open();
    EXPECT_TRUE(client->Hello(u"me", u"user", u"pw"));
    EXPECT_FALSE(client->GetSecured());
    EXPECT_EQ(client->GetLog().find(u"SSL error"), String::npos);
    client->Close();
    server.Join();
    EXPECT_EQ(server.Lines(), (std::vector<std::string>{"EHLO me", "AUTH PLAIN " + plain, "RSET", "QUIT"}));
}

// --- TLS ----------------------------------------------------------------------------------

struct TlsFixture : ::testing::Test {
    TestCertificate cert{"localhost"};
    SSL_CTX* ctx = cert.ServerContext();
    ~TlsFixture() override { SSL_CTX_free(ctx); }
};

using SMTPClientTLS = TlsFixture;

TEST_F(SMTPClientTLS, StartTlsUpgradesAndTheSecondEhloReplacesTheFeatures)
{
    bool notified = false;
    FakeSmtpServer server([&](Session& s) {
        s.Send("220 ready\r\n");
        s.ReadLine(); // EHLO
        s.SendLines({"250-plain", "250-STARTTLS", "250 SIZE 10"});
        if (s.ReadLine() != "STARTTLS") return;
        s.Send("220 go ahead\r\n");
        if (!s.StartTls(ctx)) return;
        s.ReadLine(); // EHLO again
        s.SendLines({"250-secured", "250 AUTH PLAIN"});
        s.ReadLine();
        s.Send("235 ok\r\n");
        s.ReadLine();
        s.Send("250 reset\r\n");
        s.ReadLine();
        s.Send("221 bye\r\n");
        notified = s.ClosedWithNotification();
    });
    auto client = MakeClient<TPallixClientSMTPTLS>(server);
    client->SetIgnoreSSLErrors(true); // self-signed
    client->Open();
    EXPECT_TRUE(client->Hello(u"me", u"u", u"p"));
    EXPECT_TRUE(client->GetSecured());
    EXPECT_EQ(client->GetFeatures(), (std::vector<String>{u"AUTH PLAIN"}));
    EXPECT_NE(client->GetLog().find(u"SSL: SSL enabled"), String::npos);
    // The certificate failed its check, and the failure is on record.
    EXPECT_NE(client->GetLog().find(u"SSL error: (ClientVerifyCertificate) Policy check failed"), String::npos);
    client->Close();
    server.Join();
    EXPECT_TRUE(notified);
    EXPECT_EQ(server.Lines(), (std::vector<std::string>{"EHLO me", "STARTTLS", "EHLO me",
                                                         "AUTH PLAIN " + B64(std::string("u\0u\0p", 5)), "RSET",
                                                         "QUIT"}));
}

TEST_F(SMTPClientTLS, BytesSentInClearAfterTheGoAheadAreNotTakenForASecuredReply)
{
    FakeSmtpServer server([&](Session& s) {
        s.Send("220 ready\r\n");
        s.ReadLine(); // EHLO
        s.SendLines({"250-plain", "250 STARTTLS"});
        s.ReadLine(); // STARTTLS
        // Someone on the way adds a reply of its own to the go-ahead.
        s.Send("220 go ahead\r\n250-forged\r\n250 AUTH PLAIN\r\n");
        if (!s.StartTls(ctx)) return;
        s.ReadLine(); // EHLO again
        s.SendLines({"250-secured", "250 SIZE 5"});
        s.ReadLine();
        s.Send("221 bye\r\n");
    });
    auto client = MakeClient<TPallixClientSMTPTLS>(server);
    client->SetIgnoreSSLErrors(true); // self-signed
    client->Open();
    EXPECT_TRUE(client->Ehlo(u"me", true));
    EXPECT_TRUE(client->GetSecured());
    EXPECT_EQ(client->GetFeatures(), (std::vector<String>{u"SIZE 5"}));
    client->Close();
}

TEST_F(SMTPClientTLS, ImplicitTlsRefusesAnUntrustedCertificateWithTheChecksInTheErrorLog)
{
    FakeSmtpServer server([](Session& s) { s.ReadLine(); }, ctx);
    auto client = MakeClient<TPallixClientSMTPSSL>(server);
    try {
        client->Open();
        FAIL() << "no error raised";
    } catch (const EPallixSocketErrorLogged& e) {
        EXPECT_NE(e.GetMessage().find(u"Policy check failed; GetLastError=" + UIntToStr(CERT_E_UNTRUSTEDROOT)),
                  String::npos);
        EXPECT_NE(e.GetMessage().find(u"Client connection sequence failed"), String::npos);
        EXPECT_NE(e.GetDescription().find(u"SSL: SSL mode off"), String::npos);
    }
    EXPECT_FALSE(client->GetConnected());
}

TEST_F(SMTPClientTLS, TrustedCertificateMustStillNameTheHost)
{
    // The certificate becomes a trusted root for this test only.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("kvx-smtp-root-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(file) << cert.Pem;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);

    std::string received;
    int reads = 0, largest = 0;
    {
        FakeSmtpServer server(
            [&](Session& s) {
                s.Send("220 ready\r\n");
                received = s.ReadBytes(40000, &reads, &largest);
                s.Send("250 got it\r\n");
                s.ReadLine();
                s.Send("221 bye\r\n");
            },
            ctx);
        auto client = MakeClient<TPallixClientSMTPSSL>(server, kPatientMs, u"localhost");
        ASSERT_TRUE(client->Open());
        EXPECT_TRUE(client->GetSecured());
        EXPECT_EQ(client->GetLog().find(u"SSL error"), String::npos);
        // A long message goes out as several records.
        std::string message(40000, '\0');
        for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(client->Send(message.data(), 40000), 40000);
        EXPECT_TRUE(client->GetText({250}));
        client->Close();
        server.Join();
        EXPECT_EQ(received, message);
        EXPECT_GE(reads, 3);
        EXPECT_LE(largest, 16384);
    }
    {
        // The same trusted certificate reached by address: it names only
        // "localhost".
        FakeSmtpServer server([](Session& s) { s.ReadLine(); }, ctx);
        auto client = MakeClient<TPallixClientSMTPSSL>(server, kPatientMs, u"127.0.0.1");
        try {
            client->Open();
            FAIL() << "no error raised";
        } catch (const EPallixSocketErrorLogged& e) {
            EXPECT_NE(e.GetMessage().find(u"Policy check failed; GetLastError=" + UIntToStr(CERT_E_CN_NO_MATCH)),
                      String::npos);
        }
    }
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(file);
}

// --- certificates of a test authority ---------------------------------------------------------

struct SmtpAuthorityFixture : ::testing::Test {
    TestCertificate authority{
        CertificateFacts{"KVX Test Authority", 1, -86400 * 10, 86400 * 10, true, "serverAuth,clientAuth"}, nullptr};
    TrustedRoots roots{authority.Pem};

    TestCertificate Issue(const CertificateFacts& facts) const { return TestCertificate(facts, &authority); }

    // Opens an implicit-TLS client to a server of that context on
    // "localhost"; the error text when it fails, else empty. The server's
    // script greets and reads one line.
    String OpenAgainst(SSL_CTX* ctx, const std::function<void(TPallixClientSMTPSSL&)>& prepare = nullptr,
                       std::string* clientShown = nullptr)
    {
        FakeSmtpServer server(
            [&](Session& s) {
                if (clientShown != nullptr) *clientShown = s.PeerCommonName();
                s.Send("220 ready\r\n");
                s.ReadLine();
            },
            ctx);
        String error;
        {
            // Gone before the server is joined: a client that failed after
            // it connected hangs up, and the server's handshake ends.
            auto client = MakeClient<TPallixClientSMTPSSL>(server, kPatientMs, u"localhost");
            if (prepare) prepare(*client);
            try {
                client->Open();
                EXPECT_TRUE(client->GetSecured());
                Log = client->GetLog();
                client->Close();
            } catch (const EPallixSocketErrorLogged& e) {
                error = e.GetMessage() + u"\r\n" + e.GetDescription();
            }
        }
        server.GiveUp();
        server.Join();
        return error;
    }
    String Log;
};

using SMTPClientCertificates = SmtpAuthorityFixture;

TEST_F(SMTPClientCertificates, AnExpiredCertificateFailsItsTimeCheckUnlessErrorsAreIgnored)
{
    const TestCertificate expired = Issue({"localhost", 2, -86400 * 2, -86400});
    SSL_CTX* ctx = expired.ServerContext();
    const String error = OpenAgainst(ctx);
    EXPECT_NE(error.find(u"(ClientVerifyCertificate) CertVerifyTimeValidity failed"), String::npos)
        << StringToUTF8(error);
    EXPECT_NE(error.find(u"SecurityStatus=0x80090328"), String::npos) << StringToUTF8(error);
    EXPECT_EQ(OpenAgainst(ctx, [](TPallixClientSMTPSSL& c) { c.SetIgnoreSSLErrors(true); }), String());
    EXPECT_NE(Log.find(u"CertVerifyTimeValidity failed"), String::npos);
    SSL_CTX_free(ctx);
}

TEST_F(SMTPClientCertificates, RevocationIsCheckedWhereTheSiteGivesACRL)
{
    const TestCertificate revoked = Issue({"localhost", 2});
    const TestCertificate good = Issue({"localhost", 3});
    const TempFile crl("kvx-crl", authority.Crl({2, 7}));
    const struct {
        const char* what;
        const TestCertificate* server;
        bool withCrl;
        Cardinal policyError; // 0: connects
    } cases[] = {{"revoked, the CRL given", &revoked, true, CRYPT_E_REVOKED},
                 {"revoked, no CRL to tell", &revoked, false, 0},
                 {"not revoked, the CRL given", &good, true, 0}};
    for (const auto& c : cases) {
        SSL_CTX* ctx = c.server->ServerContext();
        const String error = OpenAgainst(ctx, [&](TPallixClientSMTPSSL& client) {
            if (c.withCrl) client.SetCertStoreFile(UTF8ToString(crl.Path.string()));
        });
        SSL_CTX_free(ctx);
        if (c.policyError == 0) {
            EXPECT_EQ(error, String()) << c.what;
            EXPECT_NE(Log.find(u"No client certificate used"), String::npos) << c.what;
        } else {
            EXPECT_NE(error.find(u"Policy check failed; GetLastError=" + UIntToStr(c.policyError)), String::npos)
                << c.what << ": " << StringToUTF8(error);
        }
    }
}

// The "SSL error" lines of a text: the last-error code and its text.
struct SslErrorLine {
    Cardinal Code;
    String Text;
    std::string Line;
};
std::vector<SslErrorLine> SslErrorLinesOf(const String& text)
{
    std::vector<SslErrorLine> lines;
    const String marker = u"; GetLastError=";
    for (std::size_t at = text.find(u"SSL error: ("); at != String::npos; at = text.find(u"SSL error: (", at + 1)) {
        const std::size_t end = text.find(u"\r\n", at);
        const String line = text.substr(at, end == String::npos ? String::npos : end - at);
        const std::size_t code = line.find(marker);
        const std::size_t open = line.find(u" (", code);
        const std::size_t close = line.rfind(u"); SecurityStatus=");
        if (code == String::npos || open == String::npos || close == String::npos || close < open) {
            lines.push_back({0, String(), StringToUTF8(line)});
            continue;
        }
        lines.push_back({static_cast<Cardinal>(StrToInt64(line.substr(code + marker.size(), open - code - marker.size()))),
                         line.substr(open + 2, close - open - 2), StringToUTF8(line)});
    }
    return lines;
}

TEST_F(SMTPClientCertificates, EachRefusedCertificateLineCarriesItsOwnCodeAndItsText)
{
    const TestCertificate expired = Issue({"localhost", 2, -86400 * 2, -86400});
    const TestCertificate otherHost = Issue({"elsewhere.example", 3});
    const TestCertificate revoked = Issue({"localhost", 4});
    const TestCertificate selfSigned{CertificateFacts{"localhost", 5}, nullptr};
    const TempFile crl("kvx-crl-lines", authority.Crl({4}));
    const struct {
        const char* what;
        const TestCertificate* server;
        bool withCrl;
        const Char* failure;
        Cardinal code;
    } cases[] = {{"expired", &expired, false, u"CertVerifyTimeValidity failed", CERT_E_EXPIRED},
                 {"another host's", &otherHost, false, u"Policy check failed", CERT_E_CN_NO_MATCH},
                 {"revoked", &revoked, true, u"Policy check failed", CRYPT_E_REVOKED},
                 {"self-signed", &selfSigned, false, u"Policy check failed", CERT_E_UNTRUSTEDROOT}};
    for (const auto& c : cases) {
        SSL_CTX* ctx = c.server->ServerContext();
        const String error = OpenAgainst(ctx, [&](TPallixClientSMTPSSL& client) {
            if (c.withCrl) client.SetCertStoreFile(UTF8ToString(crl.Path.string()));
        });
        SSL_CTX_free(ctx);
        EXPECT_NE(error.find(String(c.failure) + u"; GetLastError=" + UIntToStr(c.code) + u" ("), String::npos)
            << c.what << ": " << StringToUTF8(error);
        const std::vector<SslErrorLine> lines = SslErrorLinesOf(error);
        EXPECT_FALSE(lines.empty()) << c.what;
        for (const SslErrorLine& line : lines) {
            // 10056 is the socket open's preset, which says nothing of TLS.
            EXPECT_NE(line.Code, 10056u) << c.what << ": " << line.Line;
            EXPECT_NE(line.Code, 0u) << c.what << ": " << line.Line;
            EXPECT_FALSE(line.Text.empty()) << c.what << ": " << line.Line;
        }
    }
}

std::string SmtpClientPkcs12Of(const TestCertificate& cert, const TestCertificate& issuer)
{
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, issuer.Cert);
    PKCS12* p12 = PKCS12_create("", "kvx-client", cert.Key, cert.Cert, chain, 0, 0, 0, 0, 0);
    sk_X509_free(chain);
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    PKCS12_free(p12);
    return bytes;
}

TEST_F(SMTPClientCertificates, TheClientShowsTheCertificateItsFileStoreHoldsUnderTheName)
{
    const TestCertificate server = Issue({"localhost", 2});
    const TestCertificate clientCert = Issue({"kvx-client", 3, -3600, 86400, false, "clientAuth"});
    const TempFile pem("kvx-client-pem", authority.Pem + clientCert.PemWithKey());
    const TempFile p12("kvx-client-p12", SmtpClientPkcs12Of(clientCert, authority));
    // A certificate without its key cannot be offered.
    const TempFile keyless("kvx-client-keyless", clientCert.Pem);
    SSL_CTX* ctx = server.ServerContextAskingClientsOf(authority);
    const struct {
        const char* what;
        const char* certName;
        const TempFile* store;
        const Char* expected; // in the log, or in the error when shown is empty
        const char* shown;
    } cases[] = {{"PEM file", "kvx-client", &pem, u"Found client certificate for kvx-client", "kvx-client"},
                 {"PKCS#12 file", "kvx-client", &p12, u"Found client certificate for kvx-client", "kvx-client"},
                 {"no name", "", &pem, u"No client certificate used", ""},
                 {"another name", "kvx-other", &pem, u"(ClientCreateCredentials) CertFindCertificateInStore failed",
                  ""},
                 {"no key", "kvx-client", &keyless, u"(ClientCreateCredentials) AcquireCredentialsHandle failed", ""},
                 {"no file", "kvx-client", nullptr, u"(ClientCreateCredentials) CertOpenStore failed for", ""}};
    for (const auto& c : cases) {
        std::string shown = "-";
        Log.clear();
        const String error = OpenAgainst(
            ctx,
            [&](TPallixClientSMTPSSL& client) {
                client.SetCertName(UTF8ToString(c.certName));
                client.SetCertStoreFile(c.store != nullptr ? UTF8ToString(c.store->Path.string())
                                                           : u"/nonexistent/kvx-client.pem");
            },
            &shown);
        if (*c.shown != 0) {
            EXPECT_EQ(error, String()) << c.what;
            EXPECT_EQ(shown, c.shown) << c.what;
            EXPECT_NE(Log.find(c.expected), String::npos) << c.what << ": " << StringToUTF8(Log);
        } else {
            // The server wants a certificate: without one nothing goes through.
            EXPECT_NE(error, String()) << c.what;
            EXPECT_NE(error.find(c.expected), String::npos) << c.what << ": " << StringToUTF8(error);
            EXPECT_EQ(shown, "-") << c.what << ": the server's script ran";
        }
    }
    SSL_CTX_free(ctx);
}

TEST_F(SMTPClientCertificates, ARecordSplitAcrossSegmentsIsReassembled)
{
    const TestCertificate serverCert = Issue({"localhost", 2});
    SSL_CTX* ctx = serverCert.ServerContext();
    std::atomic<int> clientFd{-1};
    std::atomic<int> piecesTakenAlone{0};
    std::size_t recordLength = 0;
    FakeSmtpServer server(
        [&](Session& s) {
            s.Send("220 ready\r\n");
            s.ReadLine(); // EHLO
            // A piece is sent only once the client has taken in the one
            // before, so each reaches it alone: within the header, within
            // the body, and the rest.
            recordLength = s.SendRecordInPieces("250-test.local greets you\r\n250-AUTH PLAIN\r\n250 SIZE 1000\r\n",
                                                {3, 20}, [&] {
                                                    // Bounded only against a client
                                                    // that never reads.
                                                    for (int i = 0; i < 24000; ++i) {
                                                        int queued = 1;
                                                        if (::ioctl(clientFd, FIONREAD, &queued) == 0 && queued == 0) {
                                                            ++piecesTakenAlone;
                                                            return;
                                                        }
                                                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                                    }
                                                });
            s.ReadLine(); // NOOP
            s.Send("250 fine\r\n");
            s.ReadLine();
            s.Send("221 bye\r\n");
        },
        ctx);
    auto client = MakeClient<TPallixClientSMTPSSL>(server, kPatientMs, u"localhost");
    ASSERT_TRUE(client->Open());
    clientFd = static_cast<int>(client->GetHandle());
    EXPECT_TRUE(client->Ehlo(u"me", true));
    EXPECT_EQ(client->GetFeatures(), (std::vector<String>{u"AUTH PLAIN", u"SIZE 1000"}));
    EXPECT_TRUE(client->SendCommand("NOOP", {250}));
    EXPECT_EQ(client->GetLastReply(), "250 fine\r\n");
    client->Close();
    server.Join();
    SSL_CTX_free(ctx);
    EXPECT_EQ(piecesTakenAlone, 2);
    EXPECT_GT(recordLength, 20u);
}

// --- reply readers --------------------------------------------------------------------------

TEST(SMTPReplies, ReplyCodesAreTheLeadingDigits)
{
    const struct {
        const char* reply;
        bool has;
        Cardinal code;
    } cases[] = {{"250 ok", true, 250}, {"250-first\r\n250 second", true, 250}, {"ok", false, 0},
                 {"", false, 0},         {"1234567890123 x", true, 123456789}};
    for (const auto& c : cases) {
        Cardinal code = 0;
        EXPECT_EQ(SMTPReplyCode(c.reply, code), c.has) << c.reply;
        if (c.has) {
            EXPECT_EQ(code, c.code) << c.reply;
        }
    }
}

TEST(SMTPReplies, EhloLinesAreCleanedIntoFeatures)
{
    const std::vector<String> features =
        ParseEhloFeatures("250-mail.example.com Hello\r\n250-AUTH LOGIN PLAIN\r\n  250-8BITMIME  \r\nnot a code\r\n"
                          "250\r\n250 SIZE 1000\r\n");
    EXPECT_EQ(features, (std::vector<String>{u"AUTH LOGIN PLAIN", u"8BITMIME", u"SIZE 1000"}));
    const struct {
        const Char* feature;
        bool supported;
    } cases[] = {{u"AUTH", true},           {u"auth LOGIN", true}, {u"AUTH PLAIN", true}, {u"AUTH plain", false},
                 {u"AUTH CRAM-MD5", false}, {u"SIZE", true},       {u"SIZE 1000", true},  {u"SIZ", false},
                 {u"STARTTLS", false},      {u"8BITMIME", true},   {u"BITMIME", false}};
    for (const auto& c : cases)
        EXPECT_EQ(FeaturesSupport(features, c.feature), c.supported) << StringToUTF8(c.feature);
    // Lines kept with their reply code are read the same way.
    EXPECT_TRUE(FeaturesSupport({u"250 AUTH=LOGIN"}, u"AUTH LOGIN"));
}

} // namespace
