// A scripted SMTP server on 127.0.0.1 for the client's tests: one thread
// accepts one connection and runs the test's script, which reads lines and
// answers, and may switch the connection to TLS (with a self-signed
// certificate made here) the way STARTTLS or implicit TLS would.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace smtptest {

// A self-signed certificate for one host name, usable as its own trust
// anchor (CA, server authentication).
struct TestCertificate {
    EVP_PKEY* Key = nullptr;
    X509* Cert = nullptr;
    std::string Pem;

    explicit TestCertificate(const char* hostName)
    {
        Key = EVP_EC_gen("P-256");
        Cert = X509_new();
        X509_set_version(Cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(Cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(Cert), 86400);
        X509_set_pubkey(Cert, Key);
        X509_NAME* name = X509_get_subject_name(Cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hostName), -1,
                                   -1, 0);
        X509_set_issuer_name(Cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, Cert, Cert, nullptr, nullptr, 0);
        const std::string san = std::string("DNS:") + hostName;
        const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, san.c_str()},
                                                          {NID_basic_constraints, "critical,CA:TRUE"},
                                                          {NID_key_usage, "digitalSignature,keyCertSign"},
                                                          {NID_ext_key_usage, "serverAuth"}};
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(Cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(Cert, Key, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, Cert);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        Pem.assign(data, static_cast<std::size_t>(n));
        BIO_free(bio);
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
    // five seconds of silence. Every line read is kept in Lines.
    std::string ReadLine()
    {
        std::string line;
        for (;;) {
            char c;
            if (!ReadByte(c)) break;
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
    bool ReadByte(char& c)
    {
        if (ssl_ != nullptr) return SSL_read(ssl_, &c, 1) == 1;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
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
        thread_ = std::thread([this, script = std::move(script), implicitTls] {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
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
    }
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    unsigned Port() const { return port_; }
    void Join()
    {
        if (thread_.joinable()) thread_.join();
    }
    // The lines the server read, in order (after Join).
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    int listen_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    std::vector<std::string> lines_;
};

} // namespace smtptest
