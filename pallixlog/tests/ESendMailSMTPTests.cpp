// The SMTP senders against a scripted mail server on 127.0.0.1: one
// connection per recipient, the MIME message read back by Python's email
// package, the result code of each failing stage, the port fall-back,
// server mode with its mail-exchanger look-up, STARTTLS refusal before a
// login, the client certificate the options name, and the From and
// envelope rules.
#include "pallixlog/ESendMailSMTP.h"

#include "FakeSmtpServer.h"
#include "FreePort.h"
#include "MailTestSupport.h"
#include "SendClock.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EEncoding.h"
#include "rtl/Lists.h"
#include "rtl/Utf.h"
#include "windows/net/DnsApi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

using smtptest::Session;

// What one connection of the server does.
struct Behaviour {
    std::vector<std::string> Features; // EHLO lines after the greeting line
    std::string AuthReply = "235 ok";
    std::string RcptReply = "250 ok";
    SSL_CTX* Tls = nullptr; // offers STARTTLS with this server context
};

// Accepts connections one after another until stopped and answers each
// like a mail server; every connection's lines and message data are kept.
class MailServer {
public:
    explicit MailServer(std::vector<Behaviour> behaviours, unsigned port = 0) : FBehaviours(std::move(behaviours))
    {
        std::signal(SIGPIPE, SIG_IGN);
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof a;
        FOk = ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FListen, 4) == 0 &&
              ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        FPort = ntohs(a.sin_port);
        if (FOk) FThread = std::thread([this] { Run(); });
    }
    ~MailServer()
    {
        Stop();
        ::close(FListen);
    }
    bool Ok() const { return FOk; }
    unsigned Port() const { return FPort; }
    void Stop()
    {
        FStop = true;
        if (FThread.joinable()) FThread.join();
    }
    // After Stop: per connection, the command lines and the message data.
    const std::vector<std::vector<std::string>>& Lines() const { return FLines; }
    const std::vector<std::string>& Data() const { return FData; }

private:
    void Run()
    {
        for (std::size_t index = 0; !FStop; ) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(FListen, nullptr, nullptr);
            if (fd < 0) continue;
            const Behaviour b = index < FBehaviours.size() ? FBehaviours[index] : Behaviour{};
            ++index;
            Session s(fd);
            std::string data;
            Converse(s, b, data);
            FLines.push_back(s.Lines);
            FData.push_back(data);
            ::close(fd);
        }
    }
    static void Converse(Session& s, const Behaviour& b, std::string& data)
    {
        s.Send("220 mail.test ESMTP\r\n");
        for (;;) {
            const std::string line = s.ReadLine();
            if (line.empty()) return;
            const std::string verb = line.substr(0, line.find_first_of(" :"));
            if (verb == "EHLO") {
                std::string reply = "250-mail.test\r\n";
                for (const std::string& f : b.Features) reply += "250-" + f + "\r\n";
                if (b.Tls != nullptr) reply += "250-STARTTLS\r\n";
                reply[reply.rfind("250-") + 3] = ' ';
                s.Send(reply);
            } else if (verb == "AUTH") {
                if (line == "AUTH LOGIN") {
                    s.Send("334 VXNlcm5hbWU6\r\n");
                    s.ReadLine();
                    s.Send("334 UGFzc3dvcmQ6\r\n");
                    s.ReadLine();
                }
                s.Send(b.AuthReply + "\r\n");
            } else if (verb == "RCPT") {
                s.Send(b.RcptReply + "\r\n");
            } else if (verb == "DATA") {
                s.Send("354 go on\r\n");
                for (;;) {
                    const std::string l = s.ReadLine();
                    if (l == "." || (l.empty() && s.Lines.size() > 10000)) break;
                    data += l + "\n";
                }
                s.Send("250 queued\r\n");
            } else if (verb == "STARTTLS" && b.Tls != nullptr) {
                s.Send("220 go ahead\r\n");
                if (!s.StartTls(b.Tls)) return;
            } else if (verb == "QUIT") {
                s.Send("221 bye\r\n");
                return;
            } else {
                s.Send("250 ok\r\n");
            }
        }
    }

    std::vector<Behaviour> FBehaviours;
    int FListen = -1;
    unsigned FPort = 0;
    bool FOk = false;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    std::vector<std::vector<std::string>> FLines;
    std::vector<std::string> FData;
};

// A sender whose DNS answers come from the test.
template <class Base>
class TestSender : public Base {
public:
    std::function<String(const String&)> Mx;

protected:
    String QueryMailExchanger(const String& recipient) override
    {
        return Mx ? Mx(recipient) : Base::QueryMailExchanger(recipient);
    }
};

class SMTPSenders : public ::testing::Test {
protected:
    void SetUp() override
    {
        FOptions.reset(CreateChecked<TPallixModuleOptions>());
        FOptions->SetSendSMTPClientHost(u"127.0.0.1");
        FOptions->SetSendSMTPClientLogin(String());
        FOptions->SetSendSMTPClientFrom(u"Support <support@example.com>");
        FOptions->SetSendSMTPClientSubject(u"Crash");
        FOptions->SetSendSMTPClientMessage(String());
        // Only a hang reaches it: no test here judges this time-out.
        FOptions->SetsndTimeout(120000);
    }

    template <class Sender = TPXMailSMTPClientSender>
    TResponse Send(const TStrings* files = nullptr, std::function<String(const String&)> mx = nullptr)
    {
        TestSender<Sender> sender;
        sender.Mx = std::move(mx);
        sender.SetLog([this](const String& line) { FLog.push_back(line); });
        TResponse response;
        SendWithSender(&sender, FOptions.get(), files, response, nullptr, nullptr, nullptr);
        return response;
    }
    bool Logged(const String& line) const { return std::find(FLog.begin(), FLog.end(), line) != FLog.end(); }
    // A relay on "localhost" reached through STARTTLS with a login.
    void UseStartTlsRelay(unsigned port)
    {
        FOptions->SetSendSMTPClientHost(u"localhost");
        FOptions->SetSendSMTPClientPort(static_cast<Integer>(port));
        FOptions->SetSendSMTPClientTarget(u"a@x.test");
        FOptions->SetSendSMTPClientTLS(true);
        FOptions->SetSendSMTPClientLogin(u"user");
        FOptions->SetSendSMTPClientPassword(u"secret");
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& prefix)
    {
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    mailtest::RegistryFolder FFolder;
    TCheckedPtr<TPallixModuleOptions> FOptions;
    std::vector<String> FLog;
};

// Python's email package reads the message; one line per finding.
std::string ParseWithPython(const std::string& folder, const std::string& message)
{
    const std::string file = folder + "/message.eml";
    std::ofstream(file, std::ios::binary) << message;
    const std::string script = R"PY(
import sys, email, email.header, re
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print('type', m.get_content_type())
print('boundary', bool(re.fullmatch(r'=_x[a-z]{25}', m.get_boundary())))
print('subject', str(email.header.make_header(email.header.decode_header(m['Subject']))))
print('from', m['From'])
print('to', m['To'])
print('mime', m['MIME-Version'])
for p in m.walk():
    if p.is_multipart(): continue
    print('part', p.get_content_type(), p['Content-Transfer-Encoding'], p.get_filename(),
          p.get_payload(decode=True).hex())
)PY";
    const std::string scriptFile = folder + "/parse.py";
    std::ofstream(scriptFile) << script;
    FILE* pipe = ::popen(("PYTHONIOENCODING=utf-8 python3 '" + scriptFile + "' '" + file + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return std::string();
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string SendMailSMTPHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST_F(SMTPSenders, ClientModeSendsAMimeMessageToEachRecipientOverItsOwnConnection)
{
    MailServer server({{{"AUTH LOGIN"}}, {{"AUTH LOGIN"}}, {{"AUTH LOGIN"}}});
    ASSERT_TRUE(server.Ok());
    FOptions->SetSendSMTPClientPort(static_cast<Integer>(server.Port()));
    FOptions->SetSendSMTPClientTarget(u"a@x.test; b@x.test, c@x.test");
    FOptions->SetSendSMTPClientLogin(u"user");
    FOptions->SetSendSMTPClientPassword(u"secret");
    FOptions->SetSendSMTPClientSubject(u"Fehler in K\u00F6ln");
    FOptions->SetSendSMTPClientMessage(u"Bug %_BugID%");
    FOptions->SetCustomField(u"_BugID", u"42");
    FOptions->SetCustomField(u"_Message", u"\u00DCberlauf\r\nline 2");
    const std::string png = FFolder.Write("shot.PNG", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    const std::string zip = FFolder.Write("report.zip", std::string("PK\x03\x04\x00\xff", 6));
    TStringList files;
    files.Add(UTF8ToString(png));
    files.Add(u"/nonexistent/missing.txt");
    files.Add(UTF8ToString(zip));

    const TResponse response = Send(&files);
    server.Stop();

    EXPECT_EQ(response.SendResult, 0u) << StringToUTF8(response.ErrorMessage);
    ASSERT_EQ(server.Lines().size(), 3u);
    const char* recipients[] = {"a@x.test", "b@x.test", "c@x.test"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::vector<std::string>& lines = server.Lines()[i];
        EXPECT_TRUE(Has(lines, "EHLO ")) << i;
        EXPECT_TRUE(Has(lines, "AUTH LOGIN")) << i;
        EXPECT_TRUE(Has(lines, "MAIL FROM:<support@example.com>")) << i;
        EXPECT_TRUE(Has(lines, std::string("RCPT TO:<") + recipients[i] + ">")) << i;
        EXPECT_TRUE(Has(lines, "QUIT")) << i;
    }
    EXPECT_TRUE(Logged(u"Skip file \"/nonexistent/missing.txt\""));
    EXPECT_TRUE(Logged(u"Client Mode (TPXMailSMTPClientSender)"));

    if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with its email package is needed to read the message back";
    const std::string parsed = ParseWithPython(FFolder.Path(), server.Data()[1]);
    const std::string body = StringToUTF8(u"Bug 42\r\n\u00DCberlauf\r\nline 2");
    const std::string pngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    const std::string zipBytes("PK\x03\x04\x00\xff", 6);
    const std::string expected = "type multipart/mixed\n"
                                 "boundary True\n"
                                 "subject Fehler in K\xC3\xB6ln\n"
                                 "from Support <support@example.com>\n"
                                 "to <b@x.test>\n"
                                 "mime 1.0\n"
                                 "part text/plain base64 None " + SendMailSMTPHex(body) + "\n" +
                                 "part image/png base64 shot.PNG " + SendMailSMTPHex(pngBytes) + "\n" +
                                 "part application/octet-stream base64 report.zip " + SendMailSMTPHex(zipBytes) + "\n";
    EXPECT_EQ(parsed, expected);
}

TEST_F(SMTPSenders, RejectedSecondRecipientStopsTheSendWithTheServersReply)
{
    Behaviour rejecting;
    rejecting.RcptReply = "550 no such user";
    MailServer server({{}, rejecting, {}});
    ASSERT_TRUE(server.Ok());
    FOptions->SetSendSMTPClientPort(static_cast<Integer>(server.Port()));
    FOptions->SetSendSMTPClientTarget(u"a@x.test;b@x.test;c@x.test");

    const TResponse response = Send();
    server.Stop();

    EXPECT_EQ(response.SendResult, PX_SMTP_SEND_FAILED);
    EXPECT_NE(response.ErrorMessage.find(u"550 no such user"), String::npos) << StringToUTF8(response.ErrorMessage);
    EXPECT_EQ(server.Lines().size(), 2u); // the third recipient is never tried
    // Without a login the client greets with HELO and never authenticates.
    EXPECT_TRUE(Has(server.Lines()[0], "HELO "));
    EXPECT_FALSE(Has(server.Lines()[0], "AUTH"));
}

TEST_F(SMTPSenders, EachFailingStageHasItsResultCode)
{
    // A port nobody listens on (and not 25 or 587, which would fall back).
    const unsigned closedPort = sockettest::FreeLoopbackPort();
    Behaviour refusing;
    refusing.Features = {"AUTH PLAIN LOGIN"};
    refusing.AuthReply = "535 authentication failed";

    struct Case {
        const char* Name;
        std::function<void(TPallixModuleOptions&, unsigned port)> Setup;
        Cardinal Result;
        const char16_t* Message; // expected in the error text
    } cases[] = {
        {"no connection",
         [&](TPallixModuleOptions& o, unsigned) { o.SetSendSMTPClientPort(static_cast<Integer>(closedPort)); },
         PX_SMTP_NO_CONNECTION, u""},
        {"failed login",
         [](TPallixModuleOptions& o, unsigned port) {
             o.SetSendSMTPClientPort(static_cast<Integer>(port));
             o.SetSendSMTPClientLogin(u"user");
             o.SetSendSMTPClientPassword(u"wrong");
         },
         PX_SMTP_LOGIN_FAILED, u"535 authentication failed"},
        {"no recipients",
         [](TPallixModuleOptions& o, unsigned port) {
             o.SetSendSMTPClientPort(static_cast<Integer>(port));
             o.SetSendSMTPClientTarget(u" ; , ");
         },
         PX_SMTP_SEND_FAILED, u"No recipients"},
    };
    for (const Case& c : cases) {
        MailServer server({refusing});
        ASSERT_TRUE(server.Ok());
        SetUp();
        FOptions->SetSendSMTPClientTarget(u"a@x.test");
        c.Setup(*FOptions, server.Port());
        const TResponse response = Send();
        server.Stop();
        EXPECT_EQ(response.SendResult, c.Result) << c.Name;
        EXPECT_NE(response.ErrorMessage.find(c.Message), String::npos)
            << c.Name << ": " << StringToUTF8(response.ErrorMessage);
    }
}

TEST_F(SMTPSenders, ACutBoundEndsTheSendWhereverTheServerFallsSilent)
{
    // More than the sockets between the two ends hold, so that a server
    // that reads nothing leaves the client's writes waiting.
    TStringList large;
    large.Add(UTF8ToString(FFolder.Write("BugReport.px", std::string(16 << 20, 'x'))));
    FOptions->SetSendSMTPClientTarget(u"a@x.test");
    // Every bound here is one only a hang reaches: moving 16 MiB under a
    // thread sanitizer on a busy machine took the client past 20 s before
    // the server had reached its silent step. The client's own time-out is
    // far longer than a stop may take and the budget below longer still, so
    // that only the cut can end the send early, however slow the machine.
    constexpr std::chrono::seconds clientTimeout{240};
    constexpr std::chrono::seconds budgetBound{300};
    constexpr std::chrono::seconds serverPatience{360};
    FOptions->SetsndTimeout(static_cast<Cardinal>(std::chrono::milliseconds(clientTimeout).count()));
    // Where the server stops answering and reading: at its greeting, once
    // asked for the message's data, or after the message instead of its
    // verdict.
    for (const std::string step : {"greeting", "data", "verdict"}) {
        SCOPED_TRACE(step);
        // Silent until released, or past every bound of the client's; then
        // it hangs up.
        std::atomic<bool> silent{false};
        std::atomic<bool> gaveUp{false};
        std::atomic<bool> released{false};
        smtptest::FakeSmtpServer server([&](Session& s) {
            const auto goSilent = [&] {
                silent = true;
                const auto until = std::chrono::steady_clock::now() + serverPatience;
                while (!released && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                gaveUp = !released;
            };
            if (step == "greeting") return goSilent();
            s.Send("220 mail.test ESMTP\r\n");
            // The client makes its message before it says MAIL FROM: the
            // large one may take a while.
            constexpr auto patience = static_cast<int>(std::chrono::milliseconds(serverPatience).count());
            for (std::string line; !(line = s.ReadLine(patience)).empty();) {
                if (line == "DATA") {
                    s.Send("354 go on\r\n");
                    if (step == "data") return goSilent();
                    for (std::string data; (data = s.ReadLine()) != ".";)
                        if (data.empty() && s.Lines.size() > 10000) return; // the client has gone
                    return goSilent();
                }
                s.Send("250 ok\r\n");
            }
        });
        FOptions->SetSendSMTPClientPort(static_cast<Integer>(server.Port()));
        TResponse response;
        {
            // A stop request's thread cuts the bound once the server holds
            // the send at its silent step.
            TSendDeadline budget(peertest::SteadyMilliseconds,
                                 static_cast<UInt64>(std::chrono::milliseconds(budgetBound).count()),
                                 TSendDeadline::WaitBudget);
            std::atomic<bool> ended{false};
            std::thread stop([&] {
                while (!ended && !silent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                budget.Cut();
            });
            response = Send(step == "data" ? &large : nullptr);
            ended = true;
            stop.join();
        }
        // The send ended while the server was still silent: cancelled, not
        // timed out or cut off by the server.
        EXPECT_TRUE(silent);
        EXPECT_FALSE(gaveUp);
        EXPECT_LT(static_cast<Integer>(response.SendResult), 0);
        EXPECT_EQ(response.ErrorCode, static_cast<Integer>(WSAEINTR)) << StringToUTF8(response.ErrorMessage);
        released = true;
    }
}

TEST_F(SMTPSenders, TlsWithoutStartTlsSendsNothingInClearWithOrWithoutALogin)
{
    for (const String& login : {String(u"user"), String()}) {
        SCOPED_TRACE(StringToUTF8(login));
        MailServer server({{{"AUTH LOGIN"}}});
        ASSERT_TRUE(server.Ok());
        FOptions->SetSendSMTPClientPort(static_cast<Integer>(server.Port()));
        FOptions->SetSendSMTPClientTarget(u"a@x.test");
        FOptions->SetSendSMTPClientTLS(true);
        FOptions->SetSendSMTPClientLogin(login);
        FOptions->SetSendSMTPClientPassword(u"secret");

        const TResponse response = Send();
        server.Stop();
        EXPECT_EQ(response.SendResult, PX_SMTP_LOGIN_FAILED);
        EXPECT_NE(response.ErrorMessage.find(u"STARTTLS"), String::npos);
        EXPECT_TRUE(Logged(u"TLS (TPXMailSMTPClientSender/TPallixClientSMTPTLS)"));
        ASSERT_EQ(server.Lines().size(), 1u);
        // STARTTLS is offered only in an EHLO reply, so a HELO could never
        // have secured the connection.
        ASSERT_FALSE(server.Lines()[0].empty());
        EXPECT_EQ(server.Lines()[0][0].rfind("EHLO ", 0), 0u);
        EXPECT_FALSE(Has(server.Lines()[0], "AUTH"));
        EXPECT_FALSE(Has(server.Lines()[0], "MAIL"));
        EXPECT_TRUE(server.Data()[0].empty());
    }
}

TEST_F(SMTPSenders, StartTlsWithoutALoginSecuresTheConnectionBeforeTheReport)
{
    smtptest::TestCertificate cert("localhost");
    SSL_CTX* ctx = cert.ServerContext();
    Behaviour secured{{}};
    secured.Tls = ctx;
    MailServer server({secured});
    ASSERT_TRUE(server.Ok());
    UseStartTlsRelay(server.Port());
    FOptions->SetSendSMTPClientLogin(String());
    FOptions->SetSendSMTPClientIgnoreSSLErrors(true); // self-signed

    const TResponse response = Send();
    server.Stop();
    SSL_CTX_free(ctx);
    EXPECT_EQ(response.SendResult, 0u) << StringToUTF8(response.ErrorMessage);
    ASSERT_EQ(server.Lines().size(), 1u);
    const std::vector<std::string>& lines = server.Lines()[0];
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("EHLO ", 0), 0u);
    EXPECT_EQ(lines[1], "STARTTLS");
    EXPECT_EQ(lines[2].rfind("EHLO ", 0), 0u);
    EXPECT_FALSE(Has(lines, "AUTH"));
    EXPECT_NE(server.Data()[0].find("Content-Type: multipart/mixed"), std::string::npos);
}

TEST_F(SMTPSenders, StartTlsSecuresTheLoginAndTheCertificateCheckCanBeWaived)
{
    smtptest::TestCertificate cert("localhost");
    SSL_CTX* ctx = cert.ServerContext();
    Behaviour secured{{"AUTH LOGIN"}};
    secured.Tls = ctx;
    MailServer server({secured, secured});
    ASSERT_TRUE(server.Ok());
    UseStartTlsRelay(server.Port());

    // The self-signed certificate is trusted by nobody: no login follows.
    const TResponse refused = Send();
    FOptions->SetSendSMTPClientIgnoreSSLErrors(true);
    const TResponse waived = Send();
    server.Stop();
    SSL_CTX_free(ctx);

    EXPECT_EQ(refused.SendResult, PX_SMTP_LOGIN_FAILED);
    EXPECT_EQ(waived.SendResult, 0u) << StringToUTF8(waived.ErrorMessage);
    ASSERT_EQ(server.Lines().size(), 2u);
    EXPECT_FALSE(Has(server.Lines()[0], "AUTH"));
    const std::vector<std::string>& lines = server.Lines()[1];
    const auto tls = std::find(lines.begin(), lines.end(), "STARTTLS");
    ASSERT_NE(tls, lines.end());
    EXPECT_TRUE(Has(std::vector<std::string>(tls, lines.end()), "AUTH LOGIN"));
    EXPECT_NE(server.Data()[1].find("Content-Type: multipart/mixed"), std::string::npos);
}

TEST_F(SMTPSenders, TheRelayIsShownTheClientCertificateTheOptionsName)
{
    const smtptest::TestCertificate authority("KVX Test Authority");
    const smtptest::TestCertificate serverCert({"localhost", 2}, &authority);
    const smtptest::TestCertificate clientCert({"kvx-client", 3, -3600, 86400, false, "clientAuth"}, &authority);
    const smtptest::TempFile store("kvx-sender-client", clientCert.PemWithKey());
    SSL_CTX* ctx = serverCert.ServerContextAskingClientsOf(authority);
    Behaviour secured{{"AUTH LOGIN"}};
    secured.Tls = ctx;
    MailServer server({secured, secured});
    ASSERT_TRUE(server.Ok());
    UseStartTlsRelay(server.Port());
    FOptions->SetSendSMTPClientIgnoreSSLErrors(true); // the authority is nobody's root

    const TResponse withoutCertificate = Send();
    FOptions->SetSendSMTPClientCertName(u"kvx-client");
    FOptions->SetSendSMTPClientCertStore(UTF8ToString(store.Path.string()));
    const TResponse withCertificate = Send();
    server.Stop();
    SSL_CTX_free(ctx);

    EXPECT_NE(withoutCertificate.SendResult, 0u);
    EXPECT_EQ(withCertificate.SendResult, 0u) << StringToUTF8(withCertificate.ErrorMessage);
    ASSERT_EQ(server.Lines().size(), 2u);
    EXPECT_FALSE(Has(server.Lines()[0], "AUTH"));
    EXPECT_TRUE(Has(server.Lines()[1], "AUTH LOGIN"));
}

TEST_F(SMTPSenders, RefusedPort25SwitchesTo587)
{
    MailServer server({{}}, 587);
    if (!server.Ok()) GTEST_SKIP() << "port 587 cannot be bound here";
    {
        // Something else on port 25 would answer instead.
        MailServer probe({}, 25);
        if (!probe.Ok()) GTEST_SKIP() << "port 25 is in use here";
    }
    FOptions->SetSendSMTPClientPort(25);
    FOptions->SetSendSMTPClientTarget(u"a@x.test");

    const TResponse response = Send();
    server.Stop();

    EXPECT_EQ(response.SendResult, 0u) << StringToUTF8(response.ErrorMessage);
    EXPECT_TRUE(Logged(u"Switching port to 587..."));
    EXPECT_EQ(server.Lines().size(), 1u);
}

TEST_F(SMTPSenders, ServerModeDeliversToTheMailExchangerWithoutLogin)
{
    MailServer server({{{"AUTH LOGIN"}}, {{"AUTH LOGIN"}}});
    ASSERT_TRUE(server.Ok());
    FOptions->SetSendSMTPServerPort(static_cast<Integer>(server.Port()));
    FOptions->SetSendSMTPServerTarget(u"admin@mx.test, root@127.0.0.1");
    FOptions->SetSendSMTPServerFrom(u"app@example.com");
    FOptions->SetSendSMTPClientLogin(u"user"); // not used in server mode
    std::vector<String> asked;
    const TResponse response = Send<TPXMailSMTPServerSender>(nullptr, [&](const String& recipient) -> String {
        asked.push_back(recipient);
        // A domain without MX records is its own mail host.
        if (recipient.ends_with(u"127.0.0.1"))
            return ChooseMailExchanger(u"127.0.0.1", DNS_INFO_NO_RECORDS, nullptr);
        return u"127.0.0.1";
    });
    server.Stop();

    EXPECT_EQ(response.SendResult, 0u) << StringToUTF8(response.ErrorMessage);
    EXPECT_EQ(asked, (std::vector<String>{u"admin@mx.test", u"root@127.0.0.1"}));
    ASSERT_EQ(server.Lines().size(), 2u);
    for (const auto& lines : server.Lines()) {
        EXPECT_TRUE(Has(lines, "HELO "));
        EXPECT_FALSE(Has(lines, "AUTH"));
    }
    EXPECT_TRUE(Logged(u"Server Mode (TPXMailSMTPServerSender)"));
    EXPECT_TRUE(Logged(u"Host = 127.0.0.1"));
}

TEST_F(SMTPSenders, UnknownDomainEndsTheSendWithTheDnsError)
{
    FOptions->SetCustomFieldBool(u"_SMTPServerMode", true);
    FOptions->SetSendSMTPServerTarget(u"a@nowhere.test");
    const TResponse response = Send<TPXMailSMTPSender>(
        nullptr, [](const String&) -> String { throw EDNSError(9003, DNSErrorMessage(9003)); });
    EXPECT_EQ(response.SendResult, PX_FAILED);
    EXPECT_EQ(response.ErrorCode, 9003);
    EXPECT_EQ(response.ErrorMessage, u"DNS error #9003");
}

TEST_F(SMTPSenders, FromHeaderAndEnvelopeAddress)
{
    FOptions->SetOverrideUserFullName(u"J\u00F6rg");
    TestSender<TPXMailSMTPClientSender> sender;
    sender.SetOptions(FOptions.get());
    struct Case {
        const char* From;
        const char* Header;
        const char* Envelope;
    } cases[] = {
        {"\"Help Desk\" <help@example.com>", "\"Help Desk\" <help@example.com>", "help@example.com"},
        {"Support <a@b.test>", "Support <a@b.test>", "a@b.test"},
        // The address is the last bracketed part, not the one in the name.
        {"\"Desk <1>\" <desk@b.test>", "\"Desk <1>\" <desk@b.test>", "desk@b.test"},
        {"a@b.test", "\"=?utf-8?B?SsO2cmc=?=\" <a@b.test>", "a@b.test"},
        {"x\r\n<a@b.test", "x <a@b.test", "a@b.test"},
    };
    for (const Case& c : cases) {
        const AnsiString header = sender.MakeFromHeader(UTF8ToString(c.From));
        EXPECT_EQ(header, c.Header) << c.From;
        EXPECT_EQ(EnvelopeAddress(UTF8ToString(header)), UTF8ToString(c.Envelope)) << c.From;
    }
    EXPECT_EQ(MIMETypeOfAttachment(u"a/b.Png"), u"image/png");
    EXPECT_EQ(MIMETypeOfAttachment(u"a/b.png.zip"), u"application/octet-stream");
}

TEST_F(SMTPSenders, ModeOptionsFollowTheSwitch)
{
    FOptions->SetSendSMTPServerTarget(u"server@x.test");
    FOptions->SetSendSMTPClientTarget(u"client@x.test");
    FOptions->SetSendSMTPClientPort(2525);
    TPXMailSMTPSender sender;
    sender.SetOptions(FOptions.get());
    EXPECT_EQ(sender.GetAddresses(), u"client@x.test");
    EXPECT_EQ(sender.GetPort(), 2525u);
    EXPECT_EQ(sender.GetServer(), u"127.0.0.1");

    FOptions->SetCustomFieldBool(u"_SMTPServerMode", true);
    TPXMailSMTPSender server;
    server.SetOptions(FOptions.get());
    EXPECT_EQ(server.GetAddresses(), u"server@x.test");
    EXPECT_EQ(server.GetServer(), String());
    EXPECT_EQ(server.GetLogin(), String());
}

} // namespace
