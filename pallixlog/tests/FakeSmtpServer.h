// A scripted SMTP server on 127.0.0.1 for the client's tests: one thread
// accepts one connection and runs the test's script, which reads lines and
// answers, and may switch the connection to TLS (with a self-signed
// certificate made here, or one a test authority issued) the way STARTTLS
// or implicit TLS would.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace smtptest {

// The PEM text a writer puts into a memory BIO.
template <class Write>
std::string PemText(Write write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// What a certificate of the tests says about itself.
struct CertificateFacts {
    const char* CommonName;
    long Serial = 1;
    long ValidFrom = -3600; // seconds from now
    long ValidTo = 86400;
    bool Authority = false;
    const char* Usage = "serverAuth";
};

// A certificate for a new key, signed by the issuer's key (its own when
// issuer is nil: self-signed).
inline X509* MakeCertificate(const CertificateFacts& facts, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), facts.Serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), facts.ValidFrom);
    X509_gmtime_adj(X509_getm_notAfter(cert), facts.ValidTo);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(facts.CommonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    const std::string san = std::string("DNS:") + facts.CommonName;
    std::vector<std::pair<int, std::string>> extensions{{NID_subject_alt_name, san},
                                                        {NID_ext_key_usage, facts.Usage}};
    if (facts.Authority) {
        extensions.emplace_back(NID_basic_constraints, "critical,CA:TRUE");
        extensions.emplace_back(NID_key_usage, "digitalSignature,keyCertSign,cRLSign");
    } else {
        extensions.emplace_back(NID_basic_constraints, "critical,CA:FALSE");
        extensions.emplace_back(NID_key_usage, "digitalSignature");
    }
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

// A self-signed certificate for one host name, usable as its own trust
// anchor (CA, server and client authentication: an authority must allow
// what the certificates it issues are for); or, given an issuer, one that
// issuer signed.
struct TestCertificate {
    EVP_PKEY* Key = nullptr;
    X509* Cert = nullptr;
    std::string Pem;

    explicit TestCertificate(const char* hostName)
        : TestCertificate(CertificateFacts{hostName, 1, -3600, 86400, true, "serverAuth,clientAuth"}, nullptr)
    {
    }
    TestCertificate(const CertificateFacts& facts, const TestCertificate* issuer)
    {
        Key = EVP_EC_gen("P-256");
        Cert = MakeCertificate(facts, Key, issuer != nullptr ? issuer->Cert : nullptr,
                               issuer != nullptr ? issuer->Key : nullptr);
        Pem = PemText([&](BIO* bio) { PEM_write_bio_X509(bio, Cert); });
    }
    // The certificate followed by its private key, as a certificate file
    // holds them.
    std::string PemWithKey() const
    {
        return Pem + PemText([&](BIO* bio) {
                   PEM_write_bio_PrivateKey(bio, Key, nullptr, nullptr, 0, nullptr, nullptr);
               });
    }
    // A CRL of this (authority's) certificate revoking the serial numbers.
    std::string Crl(const std::vector<long>& revoked) const
    {
        X509_CRL* crl = X509_CRL_new();
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(Cert));
        ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
        ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_set1_nextUpdate(crl, next);
        for (long serial : revoked) {
            X509_REVOKED* entry = X509_REVOKED_new();
            ASN1_INTEGER* number = ASN1_INTEGER_new();
            ASN1_INTEGER_set(number, serial);
            X509_REVOKED_set_serialNumber(entry, number);
            X509_REVOKED_set_revocationDate(entry, now);
            X509_CRL_add0_revoked(crl, entry);
            ASN1_INTEGER_free(number);
        }
        X509_CRL_sort(crl);
        X509_CRL_sign(crl, Key, EVP_sha256());
        std::string pem = PemText([&](BIO* bio) { PEM_write_bio_X509_CRL(bio, crl); });
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
        X509_CRL_free(crl);
        return pem;
    }
    ~TestCertificate()
    {
        X509_free(Cert);
        EVP_PKEY_free(Key);
    }
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    SSL_CTX* ServerContext() const
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, Cert);
        SSL_CTX_use_PrivateKey(ctx, Key);
        return ctx;
    }
    // A server context that refuses clients without a certificate this
    // authority issued.
    SSL_CTX* ServerContextAskingClientsOf(const TestCertificate& authority) const
    {
        SSL_CTX* ctx = ServerContext();
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), authority.Cert);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        return ctx;
    }
};

// A file of the test's own, removed with it.
struct TempFile {
    std::filesystem::path Path;
    TempFile(const std::string& stem, const std::string& text)
        : Path(std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()) + ".pem"))
    {
        std::ofstream(Path, std::ios::binary) << text;
    }
    ~TempFile() { std::filesystem::remove(Path); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

// The system's trusted roots are the given certificate file while it lives.
struct TrustedRoots {
    TempFile File;
    explicit TrustedRoots(const std::string& pem) : File("kvx-roots", pem)
    {
        ::setenv("SSL_CERT_FILE", File.Path.c_str(), 1);
    }
    ~TrustedRoots() { ::unsetenv("SSL_CERT_FILE"); }
};

// The server's side of one connection.
class Session {
public:
    explicit Session(int fd) : fd_(fd) {}
    ~Session()
    {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }

    // Each call goes out as its own write (its own TLS record).
    void Send(const std::string& text)
    {
        if (ssl_ != nullptr)
            SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
        else
            (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // A reply of several lines, one write per line.
    void SendLines(const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines) Send(line + "\r\n");
    }

    // One line without its CR LF; empty at the end of the stream or after
    // silenceMs of silence. Every line read is kept in Lines. By default
    // the silence is one only a hung client keeps: a client that a busy
    // machine (or a thread sanitizer's TLS) holds for seconds is still
    // answered in turn.
    std::string ReadLine(int silenceMs = 60000)
    {
        std::string line;
        for (;;) {
            char c;
            if (!ReadByte(c, silenceMs)) break;
            if (c == '\n') break;
            if (c != '\r') line += c;
        }
        Lines.push_back(line);
        return line;
    }

    // Reads exactly n bytes (fewer at the end of the stream); counts the
    // TLS reads it took and the largest.
    std::string ReadBytes(std::size_t n, int* reads = nullptr, int* largest = nullptr)
    {
        std::string out;
        while (out.size() < n) {
            char buffer[65536];
            const int want = static_cast<int>(std::min<std::size_t>(sizeof buffer, n - out.size()));
            const int got = ssl_ != nullptr ? SSL_read(ssl_, buffer, want) : static_cast<int>(::recv(fd_, buffer, want, 0));
            if (got <= 0) break;
            if (reads != nullptr) ++*reads;
            if (largest != nullptr) *largest = std::max(*largest, got);
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

    bool StartTls(SSL_CTX* ctx)
    {
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        return SSL_accept(ssl_) == 1;
    }

    // One TLS record carrying the text, written to the connection in
    // pieces cut at the given offsets, each its own segment; between two
    // pieces the script's wait runs (for the client to take in what came).
    // Answers the record's length.
    std::size_t SendRecordInPieces(const std::string& text, const std::vector<std::size_t>& cuts,
                                   const std::function<void()>& between)
    {
        BIO* held = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl_, held);
        SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
        std::string record;
        char chunk[4096];
        for (int n; (n = BIO_read(held, chunk, sizeof chunk)) > 0;) record.append(chunk, static_cast<std::size_t>(n));
        SSL_set0_wbio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE));
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::size_t at = 0;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t end = i < cuts.size() ? std::min(cuts[i], record.size()) : record.size();
            if (i != 0) between();
            (void)::send(fd_, record.data() + at, end - at, MSG_NOSIGNAL);
            at = end;
        }
        return record.size();
    }

    // The common name of the certificate the client showed; empty for none.
    std::string PeerCommonName() const
    {
        X509* peer = ssl_ != nullptr ? SSL_get1_peer_certificate(ssl_) : nullptr;
        if (peer == nullptr) return std::string();
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        return name;
    }

    // After the client closed: whether it said so with a TLS close
    // notification first.
    bool ClosedWithNotification()
    {
        char c;
        const int r = SSL_read(ssl_, &c, 1);
        return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
    }

    std::vector<std::string> Lines;

private:
    bool ReadByte(char& c, int silenceMs)
    {
        if (ssl_ != nullptr) return SSL_read(ssl_, &c, 1) == 1;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, silenceMs) <= 0) return false;
        return ::recv(fd_, &c, 1, 0) == 1;
    }

    int fd_;
    SSL* ssl_ = nullptr;
};

class FakeSmtpServer {
public:
    using Script = std::function<void(Session&)>;

    explicit FakeSmtpServer(Script script, SSL_CTX* implicitTls = nullptr)
    {
        // The server's TLS writes go through write(2); a client that has
        // already hung up must not end the test program with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake server: cannot listen");
        port_ = ntohs(a.sin_port);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) throw std::runtime_error("fake server: no eventfd");
        thread_ = std::thread([this, script = std::move(script), implicitTls] {
            // The bound only keeps a client that never comes from holding
            // the test; a busy machine may take long to bring one.
            // A test whose client failed before it connected wakes it at
            // once (GiveUp); a connection already made is still taken.
            pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(p, 2, 120000) <= 0 || (p[0].revents & POLLIN) == 0) return;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            {
                Session session(fd);
                if (implicitTls == nullptr || session.StartTls(implicitTls)) script(session);
                lines_ = session.Lines;
            }
            ::close(fd);
        });
    }
    ~FakeSmtpServer()
    {
        Join();
        ::close(listen_);
        ::close(wake_);
    }
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    unsigned Port() const { return port_; }
    void Join()
    {
        if (thread_.joinable()) thread_.join();
    }
    // Called once the test's client has connected or failed: a server
    // still waiting for it stops waiting.
    void GiveUp()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }
    // The lines the server read, in order (after Join).
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    int listen_ = -1;
    int wake_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    std::vector<std::string> lines_;
};

} // namespace smtptest
