// The TLS provider and certificate calls over OpenSSL: memory BIOs carry
// the records between the TLS engine and the caller's buffers.
#include "windows/net/SecurityPackage.h"

#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/net/WinSock.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

const Char* const UNISP_NAME_W = u"Microsoft Unified Security Protocol Provider";

struct CERT_CONTEXT {
    X509* Cert = nullptr;
    STACK_OF(X509)* Presented = nullptr; // the sender's chain, leaf included
    EVP_PKEY* Key = nullptr;             // ours only: the private key
    mutable std::atomic<int> Refs{1};
};

struct CERT_STORE {
    String Name;
    std::vector<PCCERT_CONTEXT> Certs;
    STACK_OF(X509_CRL)* Crls = nullptr;
};

namespace {

// The chain's visible shape over what was built: the elements own a
// reference to their certificates, the first being the certificate asked
// about.
struct ChainContext : CERT_CHAIN_CONTEXT {
    int VerifyError = X509_V_OK;
    std::vector<CERT_CHAIN_ELEMENT> Elements;
    std::vector<CERT_CHAIN_ELEMENT*> ElementList;
    CERT_SIMPLE_CHAIN Simple;
    CERT_SIMPLE_CHAIN* SimpleList = &Simple;

    PCCERT_CONTEXT Leaf() const { return Elements.front().pCertContext; }
};

} // namespace

namespace {

// TLS records never exceed 2^14 bytes of plain text; the stream sizes
// leave room for the largest prefix (header and explicit IV) and suffix
// (MAC, padding, tag) any suite adds.
constexpr Cardinal kRecordHeader = 5;
constexpr Cardinal kMaxPlain = 16384;
constexpr Cardinal kStreamHeader = kRecordHeader + 16;
constexpr Cardinal kStreamTrailer = 512;

struct Credential {
    SSL_CTX* Ctx = nullptr;
};

struct Context {
    SSL* Ssl = nullptr;
    BIO* In = nullptr;  // records from the peer, fed by the caller
    BIO* Out = nullptr; // records for the peer, handed to the caller
    bool ShutdownAsked = false;
};

Credential* CredentialOf(const CredHandle* h)
{
    return h != nullptr ? reinterpret_cast<Credential*>(h->dwLower) : nullptr;
}

Context* ContextOf(const CtxtHandle* h) { return h != nullptr ? reinterpret_cast<Context*>(h->dwLower) : nullptr; }

// The length of the complete records at the start of the bytes (0 when
// not even the first is complete).
std::size_t CompleteRecords(const Byte* p, std::size_t n, bool firstOnly)
{
    std::size_t at = 0;
    while (n - at >= kRecordHeader) {
        const std::size_t len = kRecordHeader + ((std::size_t(p[at + 3]) << 8) | p[at + 4]);
        if (n - at < len) break;
        at += len;
        if (firstOnly) break;
    }
    return at;
}

std::string Drain(BIO* bio)
{
    std::string out;
    char chunk[4096];
    for (;;) {
        const int n = BIO_read(bio, chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// The output token in a buffer the caller frees with FreeContextBuffer.
void PutToken(SecBufferDesc* output, const std::string& bytes)
{
    if (output == nullptr || output->cBuffers == 0) return;
    SecBuffer& b = output->pBuffers[0];
    b.BufferType = SECBUFFER_TOKEN;
    b.cbBuffer = static_cast<Cardinal>(bytes.size());
    b.pvBuffer = nullptr;
    if (!bytes.empty()) {
        b.pvBuffer = std::malloc(bytes.size());
        std::memcpy(b.pvBuffer, bytes.data(), bytes.size());
    }
}

void PutExtra(SecBufferDesc* input, std::size_t extra)
{
    if (input == nullptr || input->cBuffers < 2) return;
    SecBuffer& b = input->pBuffers[1];
    b.BufferType = extra != 0 ? SECBUFFER_EXTRA : SECBUFFER_EMPTY;
    b.cbBuffer = static_cast<Cardinal>(extra);
}

bool IsNumericHost(const std::string& host)
{
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

void SetProtocols(SSL_CTX* ctx, Cardinal mask)
{
    // The platform's bits, client and server forms together.
    struct Bit {
        Cardinal mask;
        int version;
    };
    static const Bit kBits[] = {{0x0C0, TLS1_VERSION}, {0x300, TLS1_1_VERSION}, {0xC00, TLS1_2_VERSION},
                                {0x3000, TLS1_3_VERSION}};
    int lo = 0, hi = 0;
    for (const Bit& b : kBits)
        if ((mask & b.mask) != 0) {
            if (lo == 0) lo = b.version;
            hi = b.version;
        }
    if (lo != 0) {
        SSL_CTX_set_min_proto_version(ctx, lo);
        SSL_CTX_set_max_proto_version(ctx, hi);
    }
}

// The caller's certificate, its key and the rest of the chain its store
// holds, as this side's credentials.
bool UseOwnCertificate(SSL_CTX* ctx, PCCERT_CONTEXT own)
{
    bool usable = SSL_CTX_use_certificate(ctx, own->Cert) == 1 && SSL_CTX_use_PrivateKey(ctx, own->Key) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
    for (int i = 0; usable && own->Presented != nullptr && i < sk_X509_num(own->Presented); ++i) {
        X509* next = sk_X509_value(own->Presented, i);
        if (X509_cmp(next, own->Cert) != 0) usable = SSL_CTX_add1_chain_cert(ctx, next) == 1;
    }
    ERR_clear_error();
    return usable;
}

SECURITY_STATUS AcquireCredentials(const Char*, const Char* package, Cardinal use, void*, void* authData, void*,
                                   void*, CredHandle* credential, Int64*)
{
    if (credential == nullptr || package == nullptr || StringView(package) != UNISP_NAME_W)
        return SEC_E_INVALID_HANDLE;
    const auto* cred = static_cast<const SCHANNEL_CRED*>(authData);
    if (cred != nullptr && cred->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_INVALID_TOKEN;
    if (use != SECPKG_CRED_OUTBOUND && use != SECPKG_CRED_INBOUND) return SEC_E_NO_CREDENTIALS;
    const bool server = use == SECPKG_CRED_INBOUND;
    const PCCERT_CONTEXT own = cred != nullptr && cred->cCreds > 0 && cred->paCred != nullptr ? cred->paCred[0]
                                                                                                : nullptr;
    // A certificate offered without its key could never prove itself, and
    // a server cannot shake hands without one.
    if ((own != nullptr && own->Key == nullptr) || (server && own == nullptr)) return SEC_E_NO_CREDENTIALS;
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) return SEC_E_INTERNAL_ERROR;
    // The caller judges the peer's certificate itself, after the handshake
    // (a client may be told to accept a failing one). A server asks for a
    // client's certificate per context (AcceptSecurityContext).
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Sessions are never resumed here: tickets would only be bytes a
    // client has to read past.
    if (server) SSL_CTX_set_num_tickets(ctx, 0);
    // A TLS 1.2 peer may ask to shake hands again on an open connection;
    // Decrypt answers SEC_I_RENEGOTIATE and the caller's handshake steps
    // carry it out. OpenSSL refuses a client's request by default.
#ifdef SSL_OP_ALLOW_CLIENT_RENEGOTIATION
    if (server) SSL_CTX_set_options(ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
#endif
    // The minimum cipher strength asked for (80 bits) is below anything
    // OpenSSL's default suites offer.
    if (cred != nullptr) SetProtocols(ctx, cred->grbitEnabledProtocols);
    if (own != nullptr && !UseOwnCertificate(ctx, own)) {
        SSL_CTX_free(ctx);
        return SEC_E_NO_CREDENTIALS;
    }
    auto* c = new Credential;
    c->Ctx = ctx;
    credential->dwLower = reinterpret_cast<NativeUInt>(c);
    credential->dwUpper = 0;
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentials(CredHandle* credential)
{
    Credential* c = CredentialOf(credential);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    SSL_CTX_free(c->Ctx);
    delete c;
    credential->dwLower = credential->dwUpper = 0;
    return SEC_E_OK;
}

// A server asked for mutual authentication takes whatever certificate the
// client shows: its caller judges it after the handshake.
int TakeAnyClientCertificate(int, X509_STORE_CTX*) { return 1; }

// A new context of the credentials in the given role; nil for a bad handle.
Context* NewContext(CredHandle* credential, CtxtHandle* newContext, bool server)
{
    Credential* cred = CredentialOf(credential);
    if (cred == nullptr || newContext == nullptr) return nullptr;
    auto* c = new Context;
    c->Ssl = SSL_new(cred->Ctx);
    c->In = BIO_new(BIO_s_mem());
    c->Out = BIO_new(BIO_s_mem());
    SSL_set_bio(c->Ssl, c->In, c->Out);
    if (server)
        SSL_set_accept_state(c->Ssl);
    else
        SSL_set_connect_state(c->Ssl);
    newContext->dwLower = reinterpret_cast<NativeUInt>(c);
    newContext->dwUpper = 0;
    return c;
}

// One step of either side's handshake (or its close notification) over
// the caller's token.
SECURITY_STATUS HandshakeStep(Context* c, SecBufferDesc* input, SecBufferDesc* output)
{
    if (c->ShutdownAsked) {
        SSL_shutdown(c->Ssl);
        PutToken(output, Drain(c->Out));
        return SEC_E_OK;
    }

    std::size_t tail = 0;
    if (input != nullptr && input->cBuffers > 0 && input->pBuffers[0].BufferType == SECBUFFER_TOKEN &&
        input->pBuffers[0].cbBuffer > 0) {
        const auto* bytes = static_cast<const Byte*>(input->pBuffers[0].pvBuffer);
        const std::size_t n = input->pBuffers[0].cbBuffer;
        // Only whole records go in: the caller presents a partial one again,
        // with more bytes, and the engine must not have seen its start.
        const std::size_t whole = CompleteRecords(bytes, n, false);
        if (whole == 0) return SEC_E_INCOMPLETE_MESSAGE;
        BIO_write(c->In, bytes, static_cast<int>(whole));
        tail = n - whole;
    }
    ERR_clear_error();
    const int r = SSL_do_handshake(c->Ssl);
    // Records the engine did not read belong after the handshake's end.
    const std::size_t unread = BIO_ctrl_pending(c->In);
    (void)BIO_reset(c->In);
    // A failing handshake's alert goes to the peer too.
    PutToken(output, Drain(c->Out));
    if (r == 1) {
        PutExtra(input, unread + tail);
        return SEC_E_OK;
    }
    if (SSL_get_error(c->Ssl, r) == SSL_ERROR_WANT_READ) {
        PutExtra(input, unread + tail);
        return SEC_I_CONTINUE_NEEDED;
    }
    return SEC_E_ILLEGAL_MESSAGE;
}

SECURITY_STATUS InitializeContext(CredHandle* credential, CtxtHandle* context, const Char* targetName, Cardinal,
                                  Cardinal, Cardinal, SecBufferDesc* input, Cardinal, CtxtHandle* newContext,
                                  SecBufferDesc* output, Cardinal* contextAttr, Int64*)
{
    if (contextAttr != nullptr) *contextAttr = 0;
    Context* c = ContextOf(context);
    if (c == nullptr) {
        c = NewContext(credential, newContext, false);
        if (c == nullptr) return SEC_E_INVALID_HANDLE;
        if (targetName != nullptr) {
            const std::string host = StringToUTF8(targetName);
            // Server name indication carries names only, never addresses.
            if (!host.empty() && !IsNumericHost(host)) SSL_set_tlsext_host_name(c->Ssl, host.c_str());
        }
    }
    return HandshakeStep(c, input, output);
}

SECURITY_STATUS AcceptContext(CredHandle* credential, CtxtHandle* context, SecBufferDesc* input, Cardinal contextReq,
                              Cardinal, CtxtHandle* newContext, SecBufferDesc* output, Cardinal* contextAttr, Int64*)
{
    if (contextAttr != nullptr) *contextAttr = 0;
    Context* c = ContextOf(context);
    if (c == nullptr) {
        // A server speaks second: there is nothing to answer without the
        // client's hello.
        if (input == nullptr || input->cBuffers == 0 || input->pBuffers[0].cbBuffer == 0) return SEC_E_INVALID_TOKEN;
        c = NewContext(credential, newContext, true);
        if (c == nullptr) return SEC_E_INVALID_HANDLE;
        if ((contextReq & ASC_REQ_MUTUAL_AUTH) != 0) SSL_set_verify(c->Ssl, SSL_VERIFY_PEER, TakeAnyClientCertificate);
    }
    return HandshakeStep(c, input, output);
}

SECURITY_STATUS DeleteContext(CtxtHandle* context)
{
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    SSL_free(c->Ssl); // frees both BIOs
    delete c;
    context->dwLower = context->dwUpper = 0;
    return SEC_E_OK;
}

SECURITY_STATUS ApplyControl(CtxtHandle* context, SecBufferDesc* input)
{
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    if (input == nullptr || input->cBuffers < 1 || input->pBuffers[0].cbBuffer < sizeof(Cardinal))
        return SEC_E_INVALID_TOKEN;
    Cardinal token;
    std::memcpy(&token, input->pBuffers[0].pvBuffer, sizeof token);
    if (token != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
    c->ShutdownAsked = true;
    return SEC_E_OK;
}

SECURITY_STATUS QueryAttributes(CtxtHandle* context, Cardinal attribute, void* buffer)
{
    Context* c = ContextOf(context);
    if (c == nullptr || buffer == nullptr) return SEC_E_INVALID_HANDLE;
    if (attribute == SECPKG_ATTR_STREAM_SIZES) {
        auto* s = static_cast<SecPkgContext_StreamSizes*>(buffer);
        s->cbHeader = kStreamHeader;
        s->cbTrailer = kStreamTrailer;
        s->cbMaximumMessage = kMaxPlain;
        s->cBuffers = 4;
        s->cbBlockSize = 16;
        return SEC_E_OK;
    }
    if (attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT) {
        auto* out = static_cast<PCCERT_CONTEXT*>(buffer);
        *out = nullptr;
        X509* peer = SSL_get1_peer_certificate(c->Ssl);
        if (peer == nullptr) return SEC_E_NO_CREDENTIALS;
        auto* cert = new CERT_CONTEXT;
        cert->Cert = peer;
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(c->Ssl);
        cert->Presented = chain != nullptr ? X509_chain_up_ref(chain) : sk_X509_new_null();
        // A server's engine keeps the client's certificate apart from the
        // rest of what the client sent.
        if (SSL_is_server(c->Ssl) != 0) {
            X509_up_ref(peer);
            sk_X509_unshift(cert->Presented, peer);
        }
        *out = cert;
        return SEC_E_OK;
    }
    return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS FreeBuffer(void* buffer)
{
    std::free(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS Encrypt(CtxtHandle* context, Cardinal, SecBufferDesc* message, Cardinal)
{
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    if (message == nullptr || message->cBuffers < 3) return SEC_E_INVALID_TOKEN;
    SecBuffer& header = message->pBuffers[0];
    SecBuffer& data = message->pBuffers[1];
    SecBuffer& trailer = message->pBuffers[2];
    auto* base = static_cast<Byte*>(header.pvBuffer);
    // The record is written from the header's start over all three.
    if (header.BufferType != SECBUFFER_STREAM_HEADER || data.BufferType != SECBUFFER_DATA ||
        trailer.BufferType != SECBUFFER_STREAM_TRAILER || data.pvBuffer != base + header.cbBuffer ||
        trailer.pvBuffer != base + header.cbBuffer + data.cbBuffer || data.cbBuffer > kMaxPlain ||
        data.cbBuffer == 0)
        return SEC_E_INVALID_TOKEN;
    ERR_clear_error();
    if (SSL_write(c->Ssl, data.pvBuffer, static_cast<int>(data.cbBuffer)) != static_cast<int>(data.cbBuffer))
        return SEC_E_INTERNAL_ERROR;
    const std::string record = Drain(c->Out);
    const std::size_t room = std::size_t(header.cbBuffer) + data.cbBuffer + trailer.cbBuffer;
    if (record.size() > room || record.size() < kRecordHeader + data.cbBuffer) return SEC_E_INTERNAL_ERROR;
    std::memcpy(base, record.data(), record.size());
    header.cbBuffer = kRecordHeader;
    trailer.cbBuffer = static_cast<Cardinal>(record.size() - kRecordHeader - data.cbBuffer);
    return SEC_E_OK;
}

SECURITY_STATUS Decrypt(CtxtHandle* context, SecBufferDesc* message, Cardinal, Cardinal* qop)
{
    if (qop != nullptr) *qop = 0;
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    if (message == nullptr || message->cBuffers < 4 || message->pBuffers[0].BufferType != SECBUFFER_DATA)
        return SEC_E_INVALID_TOKEN;
    SecBuffer* b = message->pBuffers;
    auto* bytes = static_cast<Byte*>(b[0].pvBuffer);
    const std::size_t n = b[0].cbBuffer;
    const std::size_t record = CompleteRecords(bytes, n, true);
    if (record == 0) return SEC_E_INCOMPLETE_MESSAGE;
    BIO_write(c->In, bytes, static_cast<int>(record));
    Byte plain[kMaxPlain + 256];
    ERR_clear_error();
    const int r = SSL_read(c->Ssl, plain, sizeof plain);
    (void)BIO_reset(c->In);
    // The record asked for a new handshake (a TLS 1.2 hello request to a
    // client, a client hello to a server): the engine has begun it, and
    // its first answer stays in the outgoing records for the caller's
    // next handshake step to hand out.
    const bool renegotiating = r <= 0 && SSL_in_init(c->Ssl) != 0 && SSL_get_error(c->Ssl, r) == SSL_ERROR_WANT_READ;
    // Answers to other post-handshake messages (a key update) are not
    // carried back to the peer here; the servers we talk to do not ask for
    // them.
    if (!renegotiating) (void)BIO_reset(c->Out);
    int got = 0;
    if (r <= 0) {
        const int e = SSL_get_error(c->Ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return SEC_I_CONTEXT_EXPIRED;
        if (e != SSL_ERROR_WANT_READ) return SEC_E_DECRYPT_FAILURE;
    } else {
        got = r;
        assert(static_cast<std::size_t>(got) < record);
        std::memcpy(bytes, plain, static_cast<std::size_t>(got));
    }
    b[0] = SecBuffer{0, SECBUFFER_STREAM_HEADER, bytes};
    b[1] = SecBuffer{static_cast<Cardinal>(got), SECBUFFER_DATA, bytes};
    b[2] = SecBuffer{0, SECBUFFER_STREAM_TRAILER, bytes + record};
    if (n > record)
        b[3] = SecBuffer{static_cast<Cardinal>(n - record), SECBUFFER_EXTRA, bytes + record};
    else
        b[3] = SecBuffer{};
    return renegotiating ? SEC_I_RENEGOTIATE : SEC_E_OK;
}

SecurityFunctionTableW g_securityTable = {
    1,           AcquireCredentials, FreeCredentials, InitializeContext, AcceptContext, DeleteContext,
    ApplyControl, QueryAttributes,   FreeBuffer,      Encrypt,           Decrypt,
};

Cardinal PolicyErrorOf(int verifyError)
{
    switch (verifyError) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED: return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_INVALID_PURPOSE: return CERT_E_WRONG_USAGE;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return TRUST_E_CERT_SIGNATURE;
    case X509_V_ERR_CERT_REVOKED: return CRYPT_E_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION: return CRYPT_E_NO_REVOCATION_CHECK;
    default: return CERT_E_CHAINING;
    }
}

constexpr Cardinal kErrorInvalidData = 13; // ERROR_INVALID_DATA

PCCERT_CONTEXT NewCertContext(X509* cert)
{
    auto* context = new CERT_CONTEXT;
    X509_up_ref(cert);
    context->Cert = cert;
    return context;
}

// Keys protected by a password are not ours to open: nobody is asked.
int PemNoPasswordPrompt(char*, int, int, void*) { return 0; }

// A PEM file's certificates, private keys and CRLs, in the order written.
bool ReadPemStore(const std::string& bytes, CERT_STORE& store, std::vector<EVP_PKEY*>& keys)
{
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, PemNoPasswordPrompt, nullptr);
    BIO_free(bio);
    if (items == nullptr) return false;
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr) store.Certs.push_back(NewCertContext(item->x509));
        if (item->crl != nullptr) {
            X509_CRL_up_ref(item->crl);
            sk_X509_CRL_push(store.Crls, item->crl);
        }
        if (item->x_pkey != nullptr && item->x_pkey->dec_pkey != nullptr) {
            EVP_PKEY_up_ref(item->x_pkey->dec_pkey);
            keys.push_back(item->x_pkey->dec_pkey);
        }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    // Keys alone in their own PEM blocks ("PRIVATE KEY") are read apart.
    if (keys.empty()) {
        BIO* again = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        while (EVP_PKEY* key = PEM_read_bio_PrivateKey(again, nullptr, PemNoPasswordPrompt, nullptr)) keys.push_back(key);
        BIO_free(again);
    }
    ERR_clear_error();
    return true;
}

// A PKCS#12 file without a password: its certificate, key and CA certificates.
bool ReadPkcs12Store(const std::string& bytes, CERT_STORE& store, std::vector<EVP_PKEY*>& keys)
{
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    if (p12 == nullptr) return false;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    bool ok = PKCS12_parse(p12, "", &key, &cert, &others) == 1 ||
              PKCS12_parse(p12, nullptr, &key, &cert, &others) == 1;
    PKCS12_free(p12);
    if (ok) {
        if (cert != nullptr) store.Certs.push_back(NewCertContext(cert));
        for (int i = 0; others != nullptr && i < sk_X509_num(others); ++i)
            store.Certs.push_back(NewCertContext(sk_X509_value(others, i)));
        if (key != nullptr) keys.push_back(key);
        key = nullptr;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    sk_X509_pop_free(others, X509_free);
    ERR_clear_error();
    return ok;
}

// Each certificate gets the key that belongs to it, and the file's other
// certificates as the chain it presents.
void PairKeysAndChains(CERT_STORE& store, const std::vector<EVP_PKEY*>& keys)
{
    for (PCCERT_CONTEXT c : store.Certs) {
        auto* context = const_cast<CERT_CONTEXT*>(c);
        for (EVP_PKEY* key : keys)
            if (X509_check_private_key(context->Cert, key) == 1) {
                EVP_PKEY_up_ref(key);
                context->Key = key;
                break;
            }
        ERR_clear_error();
        if (context->Key == nullptr) continue;
        context->Presented = sk_X509_new_null();
        X509_up_ref(context->Cert);
        sk_X509_push(context->Presented, context->Cert);
        for (PCCERT_CONTEXT other : store.Certs)
            if (other != c) {
                X509_up_ref(other->Cert);
                sk_X509_push(context->Presented, other->Cert);
            }
    }
}

HCERTSTORE OpenFileStore(const Char* fileName)
{
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const UTF8String local = MapToLocalPath(fileName);
    FILE* file = local.empty() ? nullptr : std::fopen(local.c_str(), "rb");
    if (file == nullptr) {
        SetLastError(local.empty() || errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                                      : (errno == EACCES ? ERROR_ACCESS_DENIED
                                                                         : ERROR_APPLICATION_BIT | Cardinal(errno)));
        return nullptr;
    }
    std::string bytes;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
    std::fclose(file);
    auto* store = new CERT_STORE;
    store->Name = fileName;
    store->Crls = sk_X509_CRL_new_null();
    std::vector<EVP_PKEY*> keys;
    if (!ReadPemStore(bytes, *store, keys) || (store->Certs.empty() && sk_X509_CRL_num(store->Crls) == 0)) {
        for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
        keys.clear();
        ReadPkcs12Store(bytes, *store, keys);
    }
    PairKeysAndChains(*store, keys);
    for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
    if (store->Certs.empty() && sk_X509_CRL_num(store->Crls) == 0) {
        CertCloseStore(store, 0);
        SetLastError(kErrorInvalidData);
        return nullptr;
    }
    return store;
}

bool CommonNameIs(X509* cert, const char* name)
{
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char* text = nullptr;
        const int n = ASN1_STRING_to_UTF8(&text, value);
        const bool same = n >= 0 && std::strlen(name) == static_cast<std::size_t>(n) &&
                          std::memcmp(text, name, static_cast<std::size_t>(n)) == 0;
        OPENSSL_free(text);
        if (same) return true;
    }
    return false;
}

// Revocation is judged only where a CRL was given: a certificate whose
// issuer has none here passes (see the header).
int RevocationWhereKnown(int ok, X509_STORE_CTX* ctx)
{
    if (ok == 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return ok;
}

} // namespace

SecurityFunctionTableW* InitSecurityInterfaceW() { return &g_securityTable; }

HCERTSTORE CertOpenSystemStoreW(NativeUInt, const Char* storeName)
{
    auto* store = new CERT_STORE;
    store->Name = storeName != nullptr ? storeName : u"";
    return store;
}

HCERTSTORE CertOpenStore(NativeUInt provider, Cardinal, NativeUInt, Cardinal, const void* parameter)
{
    if (provider == CERT_STORE_PROV_FILENAME_W) return OpenFileStore(static_cast<const Char*>(parameter));
    if (provider != CERT_STORE_PROV_SYSTEM_W) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return CertOpenSystemStoreW(0, static_cast<const Char*>(parameter));
}

bool CertCloseStore(HCERTSTORE store, Cardinal)
{
    if (store == nullptr) return true;
    for (PCCERT_CONTEXT c : store->Certs) CertFreeCertificateContext(c);
    if (store->Crls != nullptr) sk_X509_CRL_pop_free(store->Crls, X509_CRL_free);
    delete store;
    return true;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, Cardinal, Cardinal, Cardinal findType,
                                          const void* findPara, PCCERT_CONTEXT previous)
{
    PCCERT_CONTEXT found = nullptr;
    if (store != nullptr && findType == CERT_FIND_SUBJECT_ATTR && findPara != nullptr) {
        std::size_t i = 0;
        if (previous != nullptr)
            while (i < store->Certs.size() && store->Certs[i++] != previous) {
            }
        for (; i < store->Certs.size() && found == nullptr; ++i)
            if (CommonNameIs(store->Certs[i]->Cert, static_cast<const char*>(findPara))) found = store->Certs[i];
    }
    if (previous != nullptr) CertFreeCertificateContext(previous);
    if (found == nullptr) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    ++found->Refs;
    return found;
}

bool CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    if (context == nullptr) return true;
    if (--context->Refs == 0) {
        X509_free(context->Cert);
        if (context->Presented != nullptr) sk_X509_pop_free(context->Presented, X509_free);
        EVP_PKEY_free(context->Key);
        delete context;
    }
    return true;
}

Integer CertVerifyTimeValidity(const Int64* time, PCCERT_CONTEXT context)
{
    assert(time == nullptr && context != nullptr);
    (void)time;
    if (X509_cmp_current_time(X509_get0_notBefore(context->Cert)) >= 0) return -1;
    if (X509_cmp_current_time(X509_get0_notAfter(context->Cert)) <= 0) return 1;
    return 0;
}

bool CertGetCertificateChain(void*, PCCERT_CONTEXT context, const Int64* time, HCERTSTORE additionalStore,
                             const CERT_CHAIN_PARA* para, Cardinal flags, void*, PCCERT_CHAIN_CONTEXT* chain)
{
    assert(time == nullptr);
    (void)time;
    if (context == nullptr || chain == nullptr) return false;
    *chain = nullptr;
    // What the sender presented, then what the additional store holds.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (int i = 0; context->Presented != nullptr && i < sk_X509_num(context->Presented); ++i)
        sk_X509_push(untrusted, sk_X509_value(context->Presented, i));
    if (additionalStore != nullptr)
        for (PCCERT_CONTEXT c : additionalStore->Certs) sk_X509_push(untrusted, c->Cert);
    X509_STORE* roots = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = untrusted != nullptr && roots != nullptr && ctx != nullptr && X509_STORE_set_default_paths(roots) == 1 &&
              X509_STORE_CTX_init(ctx, roots, context->Cert, untrusted) == 1;
    if (ok && (flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) != 0) {
        // The trusted-roots folder's CRLs are looked up by the store itself.
        if (additionalStore != nullptr && additionalStore->Crls != nullptr)
            X509_STORE_CTX_set0_crls(ctx, additionalStore->Crls);
        X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        X509_STORE_CTX_set_verify_cb(ctx, RevocationWhereKnown);
    }
    if (ok) {
        if (para != nullptr && para->RequestedUsage != nullptr) {
            const bool server = std::strcmp(para->RequestedUsage, szOID_PKIX_KP_SERVER_AUTH) == 0;
            X509_STORE_CTX_set_purpose(ctx, server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
        }
        auto* result = new ChainContext;
        result->VerifyError = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
        if (result->VerifyError == X509_V_OK && X509_STORE_CTX_get_error(ctx) != X509_V_OK)
            result->VerifyError = X509_STORE_CTX_get_error(ctx);
        // The elements as far as the chain was built; the first is the
        // caller's own context.
        ++context->Refs;
        result->Elements.push_back(CERT_CHAIN_ELEMENT{sizeof(CERT_CHAIN_ELEMENT), context});
        STACK_OF(X509)* built = X509_STORE_CTX_get1_chain(ctx);
        for (int i = 1; built != nullptr && i < sk_X509_num(built); ++i)
            result->Elements.push_back(
                CERT_CHAIN_ELEMENT{sizeof(CERT_CHAIN_ELEMENT), NewCertContext(sk_X509_value(built, i))});
        sk_X509_pop_free(built, X509_free);
        for (CERT_CHAIN_ELEMENT& e : result->Elements) result->ElementList.push_back(&e);
        result->Simple.cElement = static_cast<Cardinal>(result->ElementList.size());
        result->Simple.rgpElement = result->ElementList.data();
        result->cChain = 1;
        result->rgpChain = &result->SimpleList;
        *chain = result;
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(roots);
    sk_X509_free(untrusted);
    return ok;
}

bool CertVerifyCertificateChainPolicy(NativeUInt policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para, CERT_CHAIN_POLICY_STATUS* status)
{
    if (policy != CERT_CHAIN_POLICY_SSL || chain == nullptr || status == nullptr) return false;
    const auto* built = static_cast<const ChainContext*>(chain);
    *status = CERT_CHAIN_POLICY_STATUS{};
    status->dwError = PolicyErrorOf(built->VerifyError);
    if (status->dwError != 0) {
        status->lChainIndex = 0;
        return true;
    }
    const auto* ssl = para != nullptr ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara)
                                      : nullptr;
    if (ssl != nullptr && ssl->pwszServerName != nullptr && *ssl->pwszServerName != 0) {
        const std::string host = StringToUTF8(ssl->pwszServerName);
        const int match = IsNumericHost(host) ? X509_check_ip_asc(built->Leaf()->Cert, host.c_str(), 0)
                                              : X509_check_host(built->Leaf()->Cert, host.c_str(), host.size(), 0,
                                                                nullptr);
        if (match != 1) {
            status->dwError = CERT_E_CN_NO_MATCH;
            status->lChainIndex = 0;
            status->lElementIndex = 0;
        }
    }
    return true;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain)
{
    if (chain == nullptr) return;
    const auto* built = static_cast<const ChainContext*>(chain);
    for (const CERT_CHAIN_ELEMENT& e : built->Elements) CertFreeCertificateContext(e.pCertContext);
    delete built;
}

namespace {

// What the CRLs say of one certificate given its issuer (nil: unknown):
// 0 when none of them speaks for it.
Cardinal RevocationOf(X509* cert, X509* issuer, const std::vector<X509_CRL*>& crls)
{
    for (X509_CRL* crl : crls) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) != 0) continue;
        // A list whose signature cannot be checked, or that is out of its
        // time, says nothing to be trusted.
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        if (issuer == nullptr || X509_CRL_verify(crl, X509_get0_pubkey(issuer)) != 1 ||
            X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) >= 0 ||
            (next != nullptr && X509_cmp_current_time(next) <= 0)) {
            ERR_clear_error();
            return CRYPT_E_NO_REVOCATION_CHECK;
        }
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1) return CRYPT_E_REVOKED;
    }
    return 0;
}

} // namespace

bool CertVerifyRevocation(Cardinal, Cardinal revocationType, Cardinal count, void* contexts[], Cardinal flags,
                          const CERT_REVOCATION_PARA* para, CERT_REVOCATION_STATUS* status)
{
    assert(revocationType == CERT_CONTEXT_REVOCATION_TYPE && status != nullptr);
    (void)revocationType;
    status->dwIndex = 0;
    status->dwError = 0;
    status->dwReason = 0;
    std::vector<X509_CRL*> crls;
    const auto addCrls = [&](HCERTSTORE store) {
        for (int i = 0; store != nullptr && store->Crls != nullptr && i < sk_X509_CRL_num(store->Crls); ++i)
            crls.push_back(sk_X509_CRL_value(store->Crls, i));
    };
    if (para != nullptr) {
        addCrls(para->hCrlStore);
        for (Cardinal i = 0; i < para->cCertStore; ++i) addCrls(para->rgCertStore[i]);
    }
    for (Cardinal i = 0; i < count; ++i) {
        X509* cert = static_cast<PCCERT_CONTEXT>(contexts[i])->Cert;
        X509* issuer = nullptr;
        if ((flags & CERT_VERIFY_REV_CHAIN_FLAG) != 0 && i + 1 < count)
            issuer = static_cast<PCCERT_CONTEXT>(contexts[i + 1])->Cert;
        else if (i + 1 == count && para != nullptr && para->pIssuerCert != nullptr)
            issuer = para->pIssuerCert->Cert;
        // A root's trust is its trusted store's business, not a CRL's.
        if (X509_check_issued(cert, cert) == X509_V_OK) continue;
        const Cardinal error = RevocationOf(cert, issuer, crls);
        if (error != 0) {
            status->dwIndex = i;
            status->dwError = error;
            SetLastError(error);
            return false;
        }
    }
    return true;
}

// --- error texts ----------------------------------------------------------------

namespace {

struct TSecurityErrorText {
    Cardinal Code;
    const Char* Text;
};

const TSecurityErrorText kSecurityErrorTexts[] = {
    {static_cast<Cardinal>(SEC_E_INVALID_HANDLE), u"The handle specified is invalid."},
    {static_cast<Cardinal>(SEC_E_UNSUPPORTED_FUNCTION), u"The function requested is not supported."},
    {static_cast<Cardinal>(SEC_E_INTERNAL_ERROR), u"The Local Security Authority cannot be contacted."},
    {static_cast<Cardinal>(SEC_E_INVALID_TOKEN), u"The token supplied to the function is invalid."},
    {static_cast<Cardinal>(SEC_E_NO_CREDENTIALS), u"No credentials are available in the security package."},
    {static_cast<Cardinal>(SEC_E_INCOMPLETE_MESSAGE),
     u"The supplied message is incomplete. The signature was not verified."},
    {static_cast<Cardinal>(SEC_E_WRONG_PRINCIPAL), u"The target principal name is incorrect."},
    {static_cast<Cardinal>(SEC_E_ILLEGAL_MESSAGE), u"The message received was unexpected or badly formatted."},
    {static_cast<Cardinal>(SEC_E_CERT_EXPIRED), u"The received certificate has expired."},
    {static_cast<Cardinal>(SEC_E_DECRYPT_FAILURE), u"The specified data could not be decrypted."},
    {CERT_E_EXPIRED, u"A required certificate is not within its validity period when verifying against the "
                     u"current system clock or the timestamp in the signed file."},
    {CERT_E_UNTRUSTEDROOT, u"A certificate chain processed, but terminated in a root certificate which is not "
                           u"trusted by the trust provider."},
    {CERT_E_CHAINING, u"A certificate chain could not be built to a trusted root authority."},
    {CERT_E_WRONG_USAGE, u"The certificate is not valid for the requested usage."},
    {CERT_E_CN_NO_MATCH, u"The certificate's CN name does not match the passed value."},
    {TRUST_E_CERT_SIGNATURE, u"The signature of the certificate cannot be verified."},
    {CRYPT_E_REVOKED, u"The certificate is revoked."},
    {CRYPT_E_NO_REVOCATION_CHECK, u"The revocation function was unable to check revocation for the certificate."},
    {CRYPT_E_NOT_FOUND, u"Cannot find object or property."},
};

} // namespace

String SecurityErrorMessage(Cardinal code)
{
    for (const TSecurityErrorText& t : kSecurityErrorTexts)
        if (t.Code == code) return t.Text;
    return WinSockErrorMessage(code);
}
