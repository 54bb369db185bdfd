// The TLS socket's server role on 127.0.0.1: our client against our server
// (the handshake, records both ways, the server's close notification),
// client certificates refused for trust, usage, time or revocation where
// the server's store gives a CRL, the server's credentials from its
// certificate file, openssl s_client against our server, a TLS 1.2
// renegotiation the openssl command asks for in either role, and the
// revocation check of each element of a chain.
#include "pallixlog/ESocketSSL.h"

#include "FakeSmtpServer.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using smtptest::CertificateFacts;
using smtptest::TempFile;
using smtptest::TestCertificate;
using smtptest::TrustedRoots;

bool AnyHas(const std::vector<std::string>& events, const std::string& text)
{
    for (const std::string& e : events)
        if (e.find(text) != std::string::npos) return true;
    return false;
}

// A TLS socket that keeps its log events as "(operation) message; error"
// lines.
class LoggedSSLSocket : public TCustomSSLSocket {
public:
    LoggedSSLSocket(const String& host, Cardinal port) : TCustomSSLSocket(host, 5000, 5000, 5000, npTCP4, port) {}
    std::vector<std::string> Events;

    bool Logged(const std::string& text) const { return AnyHas(Events, text); }
    std::string AllEvents() const
    {
        std::string all;
        for (const std::string& e : Events) all += e + "\n";
        return all;
    }

protected:
    void DoSSLEvent(const String& operation, const String& message, SECURITY_STATUS status,
                    Cardinal lastError) override
    {
        TCustomSSLSocket::DoSSLEvent(operation, message, status, lastError);
        std::string line = operation.empty() ? std::string() : "(" + StringToUTF8(operation) + ") ";
        line += StringToUTF8(message);
        if (lastError != 0) line += "; " + std::to_string(lastError);
        Events.push_back(line);
    }
};

// Bytes until the count is reached or nothing more comes.
std::string ReceiveBytes(TCustomSSLSocket& socket, std::size_t count)
{
    std::string got;
    char buffer[8192];
    while (got.size() < count) {
        const Integer n = socket.Recv(buffer, static_cast<Integer>(std::min(sizeof buffer, count - got.size())));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// One line with its LF, or what came before the stream ended.
std::string ReceiveLine(TCustomSSLSocket& socket)
{
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        if (socket.Recv(&c, 1) != 1) break;
        line += c;
    }
    return line;
}

bool SendText(TCustomSSLSocket& socket, const std::string& text)
{
    return socket.Send(text.data(), static_cast<Integer>(text.size())) == static_cast<Integer>(text.size());
}

// Our server on a thread: one connection accepted into a TLS socket; the
// script runs over it when Accept succeeded, and the connection's events
// are kept.
class OurServer {
public:
    OurServer(LoggedSSLSocket& listener, std::function<void(LoggedSSLSocket&)> script)
        : thread_([this, &listener, script = std::move(script)] {
              // A client that never comes must not hold the test.
              pollfd p{static_cast<int>(listener.GetHandle()), POLLIN, 0};
              if (::poll(&p, 1, 120000) <= 0) return;
              LoggedSSLSocket connection(u"", 0);
              Accepted = listener.Accept(connection);
              if (Accepted) script(connection);
              if (connection.IsOpen()) connection.Close();
              Events = connection.Events;
              Log = connection.AllEvents();
          })
    {
    }
    ~OurServer() { Join(); }
    void Join()
    {
        if (thread_.joinable()) thread_.join();
    }
    bool Logged(const std::string& text) const { return AnyHas(Events, text); }

    bool Accepted = false;
    std::vector<std::string> Events;
    std::string Log;

private:
    std::thread thread_;
};

struct TLSServerFixture : ::testing::Test {
    TestCertificate authority{
        CertificateFacts{"KVX Test Authority", 1, -86400 * 10, 86400 * 10, true, "serverAuth,clientAuth"}, nullptr};
    TrustedRoots roots{authority.Pem};
    TestCertificate serverCert{CertificateFacts{"localhost", 2}, &authority};
    TempFile serverStore{"kvx-tls-server", serverCert.PemWithKey()};

    TestCertificate Issue(const CertificateFacts& facts) const { return TestCertificate(facts, &authority); }

    // A TLS server socket listening on 127.0.0.1 with the certificate
    // "localhost" of the store file.
    static std::unique_ptr<LoggedSSLSocket> Listening(const TempFile& store, bool authClient)
    {
        auto listener = std::make_unique<LoggedSSLSocket>(u"127.0.0.1", 0);
        listener->EnableSSL(true);
        listener->SetCertName(u"localhost");
        listener->SetCertStoreFile(UTF8ToString(store.Path.string()));
        listener->SetAuthClient(authClient);
        EXPECT_TRUE(listener->Open() && listener->Bind() && listener->Listen(1)) << listener->AllEvents();
        return listener;
    }
    static Cardinal PortOf(TCustomSSLSocket& listener)
    {
        String address;
        Cardinal port = 0;
        listener.GetLocalAddress(address, port);
        return port;
    }
    // Our client connected over TLS to the port on "localhost", showing
    // the named certificate of the store file when one is given.
    static std::unique_ptr<LoggedSSLSocket> Connected(Cardinal port, const TempFile* store = nullptr,
                                                      const char* certName = "")
    {
        auto client = std::make_unique<LoggedSSLSocket>(u"localhost", port);
        client->EnableSSL();
        if (store != nullptr) {
            client->SetCertStoreFile(UTF8ToString(store->Path.string()));
            client->SetCertName(UTF8ToString(certName));
        }
        EXPECT_TRUE(client->Open());
        client->Connect();
        return client;
    }
};

using TLSServer = TLSServerFixture;

TEST_F(TLSServer, OurClientAndOurServerExchangeRecordsBothWaysAndTheServerClosesWithANotification)
{
    auto listener = Listening(serverStore, false);
    // Both ways more than one record holds.
    std::string message(40000, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
    std::string serverGot;
    OurServer server(*listener, [&](LoggedSSLSocket& s) {
        serverGot = ReceiveBytes(s, message.size());
        SendText(s, serverGot);
    });
    auto client = Connected(PortOf(*listener));
    ASSERT_TRUE(client->GetSecured()) << client->AllEvents();
    EXPECT_TRUE(SendText(*client, message));
    EXPECT_EQ(ReceiveBytes(*client, message.size()), message);
    server.Join();
    EXPECT_TRUE(server.Accepted) << server.Log;
    EXPECT_EQ(serverGot, message);
    EXPECT_EQ(server.Events, (std::vector<std::string>{"Entering SSL mode...", "SSL mode on", "SSL shutdown"}))
        << server.Log;
    // The server said goodbye in TLS before its socket closed.
    char c;
    EXPECT_EQ(client->Recv(&c, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<Cardinal>(SEC_I_CONTEXT_EXPIRED));
    // Nothing is left to read: a reader waiting for more sees the end at
    // once rather than a record it takes for data until its time-out.
    EXPECT_EQ(client->BytesWaiting(), 0);
    client->Close();
}

TEST_F(TLSServer, AServerAskingForClientCertificatesTakesOnlyOnesItsRootsVouchForClientUseAndNoCRLRevokes)
{
    const TestCertificate good = Issue({"kvx-client", 20, -3600, 86400, false, "clientAuth"});
    const TestCertificate revoked = Issue({"kvx-client", 21, -3600, 86400, false, "clientAuth"});
    const TestCertificate expired = Issue({"kvx-client", 22, -86400 * 2, -86400, false, "clientAuth"});
    const TestCertificate serverUse = Issue({"kvx-client", 23, -3600, 86400, false, "serverAuth"});
    const TestCertificate selfSigned{CertificateFacts{"kvx-client", 24, -3600, 86400, false, "clientAuth"}, nullptr};
    const TempFile storeWithCrl("kvx-tls-server-crl", serverCert.PemWithKey() + authority.Crl({21}));
    const std::string policy = "(ServerVerifyCertificate) Policy check failed; ";
    const struct {
        const char* what;
        const TestCertificate* shown; // nil: none
        bool crlGiven;
        std::string refusal; // empty: taken
    } cases[] = {
        {"issued for clients", &good, true, ""},
        {"none shown", nullptr, true, "(ServerVerifyCertificate) No client certificate found"},
        {"self-signed", &selfSigned, true, policy + std::to_string(CERT_E_UNTRUSTEDROOT)},
        {"for servers only", &serverUse, true, policy + std::to_string(CERT_E_WRONG_USAGE)},
        {"expired", &expired, true, "(ServerVerifyCertificate) CertVerifyTimeValidity failed"},
        {"revoked, the CRL in the server's store", &revoked, true, policy + std::to_string(CRYPT_E_REVOKED)},
        // Nothing fetches a CRL from where a certificate says it is kept.
        {"revoked, no CRL given", &revoked, false, ""},
    };
    for (const auto& c : cases) {
        auto listener = Listening(c.crlGiven ? storeWithCrl : serverStore, true);
        std::string serverGot;
        OurServer server(*listener, [&](LoggedSSLSocket& s) {
            serverGot = ReceiveLine(s);
            SendText(s, "welcome\r\n");
        });
        std::unique_ptr<TempFile> clientStore;
        if (c.shown != nullptr) clientStore = std::make_unique<TempFile>("kvx-tls-client", c.shown->PemWithKey());
        auto client = Connected(PortOf(*listener), clientStore.get(), c.shown != nullptr ? "kvx-client" : "");
        // The client's side of the handshake ends before the server judges
        // its certificate; what the server thinks shows in what comes back.
        SendText(*client, "hello\r\n");
        const std::string reply = ReceiveLine(*client);
        server.Join();
        // A refused client has nothing left to read, whether the server
        // said so in an alert or only hung up.
        const Integer left = client->BytesWaiting();
        client->Close();
        if (c.refusal.empty()) {
            EXPECT_TRUE(server.Accepted) << c.what << ": " << server.Log;
            EXPECT_EQ(serverGot, "hello\r\n") << c.what;
            EXPECT_EQ(reply, "welcome\r\n") << c.what;
        } else {
            EXPECT_FALSE(server.Accepted) << c.what;
            EXPECT_TRUE(server.Logged(c.refusal)) << c.what << ": " << server.Log;
            EXPECT_TRUE(server.Logged("(ServerConnect) Server connection sequence failed")) << c.what;
            EXPECT_EQ(server.Events.back(), "SSL mode off") << c.what;
            EXPECT_EQ(serverGot, "") << c.what;
            EXPECT_EQ(reply, "") << c.what;
            EXPECT_EQ(left, 0) << c.what;
        }
    }
}

TEST_F(TLSServer, ListeningNeedsTheNamedCertificateWithItsKeyFromTheServersStore)
{
    const TempFile keyless("kvx-tls-keyless", serverCert.Pem);
    const struct {
        const char* what;
        const char* certName;
        const TempFile* store; // nil: a file that does not exist
        const char* failure;   // nil: listens
    } cases[] = {
        {"the certificate and its key", "localhost", &serverStore, nullptr},
        {"no name", "", &serverStore, "(ServerCreateCredentials) No certificate name given"},
        {"another name", "elsewhere", &serverStore, "(ServerCreateCredentials) CertFindCertificateInStore failed"},
        {"no key", "localhost", &keyless, "(ServerCreateCredentials) AcquireCredentialsHandle failed"},
        {"no file", "localhost", nullptr, "(ServerCreateCredentials) CertOpenStore failed for"},
    };
    for (const auto& c : cases) {
        LoggedSSLSocket listener(u"127.0.0.1", 0);
        listener.EnableSSL(true);
        listener.SetCertName(UTF8ToString(c.certName));
        listener.SetCertStoreFile(c.store != nullptr ? UTF8ToString(c.store->Path.string())
                                                     : u"/nonexistent/kvx-tls-server.pem");
        ASSERT_TRUE(listener.Open() && listener.Bind());
        const bool listening = listener.Listen(1);
        const Cardinal error = GetLastError();
        EXPECT_EQ(listening, c.failure == nullptr) << c.what << ": " << listener.AllEvents();
        if (c.failure != nullptr) {
            EXPECT_TRUE(listener.Logged(c.failure)) << c.what << ": " << listener.AllEvents();
        }
        if (*c.certName == 0) {
            EXPECT_EQ(error, 1317u) << c.what;
        }
    }
}

// What a command wrote to its standard output, and its exit status.
std::string RunCommand(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    status = ::pclose(pipe);
    return out;
}

TEST_F(TLSServer, OpensslsClientShakesHandsWithOurServerAndTheyExchangeALine)
{
    const TestCertificate clientCert = Issue({"kvx-client", 30, -3600, 86400, false, "clientAuth"});
    const TempFile clientStore("kvx-tls-sclient", clientCert.PemWithKey());
    const TempFile authorityFile("kvx-tls-authority", authority.Pem);
    for (const bool authClient : {false, true}) {
        auto listener = Listening(serverStore, authClient);
        std::string serverGot;
        OurServer server(*listener, [&](LoggedSSLSocket& s) {
            serverGot = ReceiveLine(s);
            SendText(s, "our server heard: " + serverGot);
        });
        // The client checks our chain and our name; it stays after its
        // input ends (-quiet) until our server closes.
        std::string command = "printf 'hello from s_client\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(PortOf(*listener)) +
                              " -servername localhost -verify_hostname localhost -verify_return_error -CAfile " +
                              authorityFile.Path.string() + " -quiet";
        if (authClient) command += " -cert " + clientStore.Path.string() + " -key " + clientStore.Path.string();
        command += " 2>/dev/null";
        int status = 0;
        const std::string out = RunCommand(command, status);
        server.Join();
        EXPECT_TRUE(server.Accepted) << authClient << ": " << server.Log;
        EXPECT_EQ(serverGot, "hello from s_client\n") << authClient;
        EXPECT_EQ(out, "our server heard: hello from s_client\n") << authClient;
        EXPECT_EQ(status, 0) << authClient;
    }
}

// The openssl command run with its standard input from the test and its
// output (both streams) read by the test; `timeout` ends it should the
// test fail half-way.
class OpensslCommand {
public:
    explicit OpensslCommand(const std::vector<std::string>& arguments)
    {
        // A command that ended early must fail the test, not end the
        // test program on a write to its closed input.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> all = {"timeout", "20", "openssl"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "timeout", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~OpensslCommand()
    {
        CloseInput();
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // Closes the command's input and waits for its end: its exit status,
    // 124 when `timeout` had to end it (it hung), -1 when it never ran.
    int Finish()
    {
        CloseInput();
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool Started() const { return pid_ > 0; }
    void Write(const std::string& text)
    {
        if (in_ >= 0) {
            EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        }
    }
    void CloseInput()
    {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // Reads until the output holds the text after what earlier waits
    // consumed, or the command ends; true when it came.
    bool WaitFor(const std::string& text)
    {
        for (;;) {
            const std::size_t at = Output.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            Output.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string Output;

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::size_t seen_ = 0;
};

// A TLS 1.2 peer may shake hands anew on an open connection (s_client's
// "R", s_server's "r" and "R"): the handshake is carried out inside the
// receive that meets it, and the data on either side of it arrives
// whole, the connection kept.
TEST_F(TLSServer, OpensslsClientRenegotiatesWithOurServerAndTheConnectionGoesOn)
{
    const TempFile authorityFile("kvx-tls-authority", authority.Pem);
    auto listener = Listening(serverStore, false);
    std::string first, second;
    OurServer server(*listener, [&](LoggedSSLSocket& s) {
        first = ReceiveLine(s);
        SendText(s, "our server heard: " + first);
        second = ReceiveLine(s);
        SendText(s, "our server heard: " + second);
    });
    OpensslCommand client({"s_client", "-connect", "127.0.0.1:" + std::to_string(PortOf(*listener)), "-tls1_2",
                           "-servername", "localhost", "-CAfile", authorityFile.Path.string()});
    ASSERT_TRUE(client.Started());
    client.Write("before\n");
    EXPECT_TRUE(client.WaitFor("our server heard: before\n")) << client.Output;
    client.Write("R\n");
    EXPECT_TRUE(client.WaitFor("RENEGOTIATING")) << client.Output;
    client.Write("after\n");
    EXPECT_TRUE(client.WaitFor("our server heard: after\n")) << client.Output;
    client.CloseInput();
    server.Join();
    EXPECT_EQ(first, "before\n");
    EXPECT_EQ(second, "after\n") << server.Log;
    EXPECT_EQ(client.Output.find(":error:"), std::string::npos) << client.Output;
}

// The port an s_server started on 127.0.0.1:0 listens on, once it says so;
// 0 when it did not start or never said.
Cardinal AcceptingPort(OpensslCommand& peer)
{
    if (!peer.Started() || !peer.WaitFor("ACCEPT 127.0.0.1:") || !peer.WaitFor("\n"))
        return 0;
    const std::size_t colon = peer.Output.rfind(':');
    return static_cast<Cardinal>(std::stoul(peer.Output.substr(colon + 1)));
}

TEST_F(TLSServer, OurClientRenegotiatesWhenOpensslsServerAsks)
{
    // The server's handshake states (-state) tell when a handshake is
    // done on its side: it writes its finished message last.
    const std::string Done = "SSL_accept:SSLv3/TLS write finished";
    for (const char* ask : {"r\n", "R\n"}) {
        // One connection only: s_server ends when that connection does,
        // whether it meets our close or the end of its input first.
        // Without it, a close it handled first sent it back to accept,
        // deaf to its input, until `timeout` killed it.
        OpensslCommand peer({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_2", "-state", "-cert",
                             serverStore.Path.string(), "-key", serverStore.Path.string()});
        const Cardinal port = AcceptingPort(peer);
        ASSERT_NE(port, 0u) << peer.Output;
        auto client = Connected(port);
        ASSERT_TRUE(SendText(*client, "from our client\n")) << client->AllEvents();
        EXPECT_TRUE(peer.WaitFor(Done)) << peer.Output;
        EXPECT_TRUE(peer.WaitFor("from our client\n")) << peer.Output;
        // The peer asks; our client meets the request in its next receive,
        // shakes hands again there, and goes on to read what the peer
        // sends once the new handshake is done.
        peer.Write(ask);
        std::string got;
        std::thread reader([&] { got = ReceiveLine(*client); });
        EXPECT_TRUE(peer.WaitFor(Done)) << ask << peer.Output;
        peer.Write("from s_server\n");
        reader.join();
        EXPECT_EQ(got, "from s_server\n") << ask << client->AllEvents() << "\n" << peer.Output;
        ASSERT_TRUE(SendText(*client, "still here\n")) << client->AllEvents();
        EXPECT_TRUE(peer.WaitFor("still here\n")) << ask << peer.Output;
        client->Close();
        // With its one connection closed the peer ends by itself; one that
        // went back to accept hangs there until `timeout` ends it, which
        // fails the test instead of only stalling it.
        EXPECT_EQ(peer.Finish(), 0) << ask << "the peer did not end with its connection\n" << peer.Output;
    }
}

TEST_F(TLSServer, AServersAlertEndsWhatOurClientCanRead)
{
    // With TLS 1.3 our client's side of the handshake is done before the
    // server judges it; a server that wants a certificate it was not shown
    // answers the first read with an alert and hangs up.
    OpensslCommand peer({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_3", "-Verify", "1", "-cert",
                         serverStore.Path.string(), "-key", serverStore.Path.string()});
    const Cardinal port = AcceptingPort(peer);
    ASSERT_NE(port, 0u) << peer.Output;
    auto client = Connected(port);
    ASSERT_TRUE(client->GetSecured()) << client->AllEvents();
    char c;
    EXPECT_EQ(client->Recv(&c, 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<Cardinal>(SEC_E_DECRYPT_FAILURE));
    // The alert is no data to come: a reader asking what is waiting hears
    // nothing, not the alert's record again and again until its time-out.
    EXPECT_EQ(client->BytesWaiting(), 0);
    client->Close();
    (void)peer.Finish();
}

TEST(CertificateRevocation, EachElementOfAChainIsJudgedByTheCRLsOfTheStoresGiven)
{
    const TestCertificate root{CertificateFacts{"KVX Test Root", 1, -86400, 86400, true, "clientAuth"}, nullptr};
    const TestCertificate middle{CertificateFacts{"KVX Test Middle", 5, -3600, 86400, true, "clientAuth"}, &root};
    const TestCertificate leaf{CertificateFacts{"kvx-client", 6, -3600, 86400, false, "clientAuth"}, &middle};
    // A list under the root's name that the root did not sign.
    const TestCertificate impostor{CertificateFacts{"KVX Test Root", 9, -86400, 86400, true, "clientAuth"}, nullptr};
    const struct {
        const char* what;
        std::string crls;
        bool passes;
        Cardinal index;
        Cardinal error;
    } cases[] = {
        {"no CRL", "", true, 0, 0},
        {"CRLs that list others", root.Crl({7}) + middle.Crl({8}), true, 0, 0},
        {"the certificate revoked", root.Crl({}) + middle.Crl({6}), false, 0, CRYPT_E_REVOKED},
        {"its issuer revoked", root.Crl({5}) + middle.Crl({}), false, 1, CRYPT_E_REVOKED},
        {"a CRL its issuer did not sign", impostor.Crl({}), false, 1, CRYPT_E_NO_REVOCATION_CHECK},
    };
    for (const auto& c : cases) {
        const TempFile file("kvx-revocation", leaf.Pem + middle.Pem + root.Pem + c.crls);
        const String name = UTF8ToString(file.Path.string());
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING, 0, 0, name.c_str());
        ASSERT_NE(store, nullptr) << c.what;
        std::vector<void*> chain;
        for (const char* cn : {"kvx-client", "KVX Test Middle", "KVX Test Root"})
            chain.push_back(const_cast<CERT_CONTEXT*>(
                CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_ATTR, cn, nullptr)));
        CERT_REVOCATION_PARA para;
        para.hCrlStore = store;
        CERT_REVOCATION_STATUS status;
        SetLastError(0);
        EXPECT_EQ(CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 3, chain.data(),
                                       CERT_VERIFY_REV_CHAIN_FLAG, &para, &status),
                  c.passes)
            << c.what;
        EXPECT_EQ(status.dwError, c.error) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        if (!c.passes) {
            EXPECT_EQ(status.dwIndex, c.index) << c.what;
        }
        for (void* context : chain) CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(context));
        CertCloseStore(store, 0);
    }
}

} // namespace
