// The TLS socket over the security package, both roles: credentials, the
// handshake over raw sends and receives, checking the peer's certificate,
// record encryption for Send and decryption for Recv, and the close
// notification.
#include "pallixlog/ESocketSSL.h"

#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <sys/ioctl.h>

namespace {

constexpr Cardinal kClientRequest = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM; // 0xC11C
constexpr Cardinal kServerRequest = ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT | ASC_REQ_CONFIDENTIALITY |
                                    ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_EXTENDED_ERROR | ASC_REQ_STREAM; // 0x1811C
constexpr Cardinal kCredFlags =
    SCH_CRED_NO_SYSTEM_MAPPER | SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_REVOCATION_CHECK_CHAIN; // 0x212
constexpr std::size_t kHandshakeBuffer = 65536;
constexpr Cardinal kErrorNoSuchLogonSession = 1317; // ERROR_NO_SUCH_LOGON_SESSION
constexpr Cardinal kErrorConnectionClosed = 240;        // ERROR_VC_DISCONNECTED

bool Failed(SECURITY_STATUS s) { return s < 0; }

// The last error of a failed security call: what the call set, else its
// status.
Cardinal ErrorOf(SECURITY_STATUS status)
{
    const Cardinal error = GetLastError();
    return error != 0 ? error : static_cast<Cardinal>(status);
}

// The length of the first record when the bytes hold it whole, else 0.
std::size_t WholeRecord(const Byte* p, std::size_t n)
{
    if (n < 5) return 0;
    const std::size_t len = 5 + ((std::size_t(p[3]) << 8) | p[4]);
    return n >= len ? len : 0;
}

} // namespace

TCustomSSLSocket::TCustomSSLSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout,
                                   Cardinal connectTimeout, Cardinal protocol, Cardinal type, Cardinal family,
                                   Cardinal port)
    : TCustomSocket(address, recvTimeout, sendTimeout, connectTimeout, protocol, type, family, port)
{
    LoadSecurityPackage();
}

TCustomSSLSocket::TCustomSSLSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout,
                                   Cardinal connectTimeout, TNetworkProtocol protocol, Cardinal port)
    : TCustomSocket(address, recvTimeout, sendTimeout, connectTimeout, protocol, port)
{
    LoadSecurityPackage();
}

TCustomSSLSocket::~TCustomSSLSocket()
{
    if (FHandle != INVALID_SOCKET) TCustomSSLSocket::Close();
    FreeSecurity();
}

void TCustomSSLSocket::LoadSecurityPackage()
{
    // The package is part of this program here; the table is still copied
    // so the calls go through it as they would through a loaded library.
    SecurityFunctionTableW* table = InitSecurityInterfaceW();
    if (table == nullptr) {
        DoSSLEvent(u"LoadSecurityLibrary", u"Library init failed", 0, GetLastError());
        RaiseLastOSError();
    }
    FSecurityFunc = *table;
}

void TCustomSSLSocket::FreeSecurity()
{
    if (SecIsValidHandle(FContext)) FSecurityFunc.DeleteSecurityContext(&FContext);
    if (SecIsValidHandle(FCreds)) FSecurityFunc.FreeCredentialsHandle(&FCreds);
    if (FCertContext != nullptr) CertFreeCertificateContext(FCertContext);
    FCertContext = nullptr;
    if (FMyCertStore != nullptr) CertCloseStore(FMyCertStore, 0);
    FMyCertStore = nullptr;
}

void TCustomSSLSocket::DoSSLEvent(const String&, const String&, SECURITY_STATUS status, Cardinal lastError)
{
    if (status != 0)
        SetLastError(static_cast<Cardinal>(status));
    else if (lastError != 0)
        SetLastError(lastError);
}

void TCustomSSLSocket::DisableSSL()
{
    DoSSLEvent(u"", u"SSL disabled", 0, 0);
    FAllowPlainText = true;
    FSecureModeOn = false;
}

void TCustomSSLSocket::EnableSSL(bool server)
{
    FIsServer = server;
    FAllowPlainText = false;
    FSecureModeOn = true;
    DoSSLEvent(u"", u"SSL enabled", 0, 0);
    if (FHandle != INVALID_SOCKET) {
        assert(!server && "not supported");
        FConInit = ClientConnect(FHost);
    }
}

Integer TCustomSSLSocket::RawSend(const void* buffer, Integer length)
{
    return TCustomSocket::Send(buffer, length);
}

Integer TCustomSSLSocket::RawRecv(void* buffer, Integer length) { return TCustomSocket::Recv(buffer, length); }

bool TCustomSSLSocket::Connect()
{
    if (!TCustomSocket::Connect()) return false;
    if (!FSecureModeOn) return true;
    DoSSLEvent(u"", u"Entering SSL mode...", 0, 0);
    FConInit = ClientConnect(FHost);
    DoSSLEvent(u"", FConInit ? u"SSL mode on" : u"SSL mode off", 0, 0);
    return FConInit;
}

bool TCustomSSLSocket::Listen(Integer backlog)
{
    if (FIsServer && !FAuthClient && !SecIsValidHandle(FCreds)) {
        const SECURITY_STATUS status = ServerCreateCredentials();
        if (Failed(status)) return false;
    }
    return TCustomSocket::Listen(backlog);
}

bool TCustomSSLSocket::Accept(TCustomAsyncSocket& target)
{
    if (!TCustomSocket::Accept(target)) return false;
    auto* secure = dynamic_cast<TCustomSSLSocket*>(&target);
    if (secure == nullptr) return true;
    secure->FAuthClient = FAuthClient;
    secure->FCertName = FCertName;
    secure->FCertStoreFile = FCertStoreFile;
    secure->FSSLProtocols = FSSLProtocols;
    secure->FMachineStore = FMachineStore;
    if (!FSecureModeOn) return true;
    secure->FIsServer = true;
    secure->FSecureModeOn = true;
    secure->FAllowPlainText = false;
    secure->DoSSLEvent(u"", u"Entering SSL mode...", 0, 0);
    secure->FConInit = secure->ServerConnect();
    secure->DoSSLEvent(u"", secure->FConInit ? u"SSL mode on" : u"SSL mode off", 0, 0);
    // A connection whose handshake or client check failed carries nothing:
    // the caller hears so, as a client's Connect tells it.
    return secure->FConInit;
}

bool TCustomSSLSocket::FindMyCertificate(const String& operation)
{
    if (!OpenMyStore(operation)) return false;
    if (FCertContext == nullptr) {
        const std::string name = StringToUTF8(FCertName);
        FCertContext = CertFindCertificateInStore(FMyCertStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                  CERT_FIND_SUBJECT_ATTR, name.c_str(), nullptr);
    }
    if (FCertContext == nullptr) {
        DoSSLEvent(operation, u"CertFindCertificateInStore failed", SEC_E_NO_CREDENTIALS, GetLastError());
        return false;
    }
    return true;
}

SECURITY_STATUS TCustomSSLSocket::ServerCreateCredentials()
{
    const String op = u"ServerCreateCredentials";
    if (FCertName.empty()) {
        DoSSLEvent(op, u"No certificate name given", SEC_E_NO_CREDENTIALS, kErrorNoSuchLogonSession);
        SetLastError(kErrorNoSuchLogonSession);
        return SEC_E_NO_CREDENTIALS;
    }
    if (!FindMyCertificate(op)) return SEC_E_NO_CREDENTIALS;
    FSchannelCred = SCHANNEL_CRED{};
    FSchannelCred.dwVersion = SCHANNEL_CRED_VERSION;
    FSchannelCred.cCreds = 1;
    FSchannelCred.paCred = &FCertContext;
    FSchannelCred.hRootStore = FMyCertStore;
    FSchannelCred.dwMinimumCipherStrength = 80;
    FSchannelCred.grbitEnabledProtocols = FSSLProtocols;
    FSchannelCred.dwFlags = kCredFlags;
    const SECURITY_STATUS status = FSecurityFunc.AcquireCredentialsHandleW(
        nullptr, UNISP_NAME_W, SECPKG_CRED_INBOUND, nullptr, &FSchannelCred, nullptr, nullptr, &FCreds, nullptr);
    if (Failed(status)) DoSSLEvent(op, u"AcquireCredentialsHandle failed", status, ErrorOf(status));
    return status;
}

bool TCustomSSLSocket::ServerConnect()
{
    const String op = u"ServerConnect";
    SetLastError(0);
    SECURITY_STATUS status = SEC_E_OK;
    if (!SecIsValidHandle(FCreds)) status = ServerCreateCredentials();
    if (SecIsValidHandle(FContext)) FSecurityFunc.DeleteSecurityContext(&FContext);
    FIoBufferPos = 0;
    FReceiveBufLen = 0;
    if (!Failed(status)) {
        status = HandshakeLoop(true);
        if (Failed(status)) DoSSLEvent(u"ServerHandshake", u"ServerHandshakeLoop failed", status, ErrorOf(status));
    }
    if (!Failed(status) && FAuthClient) {
        // A client that showed no certificate has none to pass the checks.
        PCCERT_CONTEXT remote = nullptr;
        if (Failed(FSecurityFunc.QueryContextAttributesW(&FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote)))
            remote = nullptr;
        status = VerifyCertificate(remote, String(), AUTHTYPE_CLIENT);
        CertFreeCertificateContext(remote);
    }
    if (!Failed(status)) {
        SecPkgContext_StreamSizes sizes;
        status = FSecurityFunc.QueryContextAttributesW(&FContext, SECPKG_ATTR_STREAM_SIZES, &sizes);
        if (Failed(status)) DoSSLEvent(op, u"QueryContextAttributes failed", status, ErrorOf(status));
    }
    if (Failed(status)) {
        DoSSLEvent(op, u"Server connection sequence failed", status, ErrorOf(status));
        return false;
    }
    return true;
}

bool TCustomSSLSocket::OpenMyStore(const String& operation)
{
    if (FMyCertStore != nullptr) return true;
    if (!FCertStoreFile.empty()) {
        FMyCertStore = CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
                                     FCertStoreFile.c_str());
        if (FMyCertStore == nullptr) {
            DoSSLEvent(operation, u"CertOpenStore failed for " + FCertStoreFile, SEC_E_NO_CREDENTIALS,
                       GetLastError());
            return false;
        }
        return true;
    }
    FMyCertStore = FMachineStore ? CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY")
                                 : CertOpenSystemStoreW(0, u"MY");
    if (FMyCertStore == nullptr) {
        DoSSLEvent(operation, u"CertOpenSystemStore failed", SEC_E_NO_CREDENTIALS, GetLastError());
        return false;
    }
    return true;
}

SECURITY_STATUS TCustomSSLSocket::ClientCreateCredentials()
{
    const String op = u"ClientCreateCredentials";
    if (!OpenMyStore(op)) return SEC_E_NO_CREDENTIALS;
    if (!FCertName.empty()) {
        if (!FindMyCertificate(op)) return SEC_E_NO_CREDENTIALS;
        DoSSLEvent(u"", u"Found client certificate for " + FCertName, 0, 0);
    } else {
        DoSSLEvent(u"", u"No client certificate used", 0, 0);
    }
    FSchannelCred = SCHANNEL_CRED{};
    FSchannelCred.dwVersion = SCHANNEL_CRED_VERSION;
    if (FCertContext != nullptr) {
        FSchannelCred.cCreds = 1;
        FSchannelCred.paCred = &FCertContext;
    }
    FSchannelCred.grbitEnabledProtocols = FSSLProtocols;
    FSchannelCred.dwFlags = kCredFlags;
    const SECURITY_STATUS status = FSecurityFunc.AcquireCredentialsHandleW(
        nullptr, UNISP_NAME_W, SECPKG_CRED_OUTBOUND, nullptr, &FSchannelCred, nullptr, nullptr, &FCreds, nullptr);
    if (Failed(status)) DoSSLEvent(op, u"AcquireCredentialsHandle failed", status, ErrorOf(status));
    return status;
}

bool TCustomSSLSocket::ClientConnect(const String& host)
{
    SECURITY_STATUS status = SEC_E_OK;
    // The socket's open leaves its own preset as the last error; the
    // sequence's events must carry only what its own steps set.
    SetLastError(0);
    // Credentials are kept for the socket's life (a second STARTTLS on a
    // reopened socket reuses them); a context is per connection.
    if (!SecIsValidHandle(FCreds)) status = ClientCreateCredentials();
    if (SecIsValidHandle(FContext)) FSecurityFunc.DeleteSecurityContext(&FContext);
    FIoBufferPos = 0;
    FReceiveBufLen = 0;
    if (!Failed(status)) status = ClientHandshake(host);
    if (!Failed(status)) {
        PCCERT_CONTEXT remote = nullptr;
        status = FSecurityFunc.QueryContextAttributesW(&FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
        if (Failed(status))
            DoSSLEvent(u"ClientConnect", u"QueryContextAttributes failed", status, ErrorOf(status));
        else
            status = VerifyCertificate(remote, host, AUTHTYPE_SERVER);
        CertFreeCertificateContext(remote);
    }
    if (Failed(status)) {
        DoSSLEvent(u"ClientConnect", u"Client connection sequence failed", status, ErrorOf(status));
        return FIgnoreSSLErrors;
    }
    return true;
}

SECURITY_STATUS TCustomSSLSocket::ClientHandshake(const String& host)
{
    const String op = u"ClientHandshake";
    SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
    Cardinal attributes = 0;
    SECURITY_STATUS status =
        FSecurityFunc.InitializeSecurityContextW(&FCreds, nullptr, host.c_str(), kClientRequest, 0,
                                                 SECURITY_NATIVE_DREP, nullptr, 0, &FContext, &out, &attributes,
                                                 nullptr);
    if (status != SEC_I_CONTINUE_NEEDED) {
        DoSSLEvent(op, u"InitializeSecurityContext failed", status, ErrorOf(status));
        if (outBuffer.pvBuffer != nullptr) FSecurityFunc.FreeContextBuffer(outBuffer.pvBuffer);
        if (SecIsValidHandle(FContext)) FSecurityFunc.DeleteSecurityContext(&FContext);
        return Failed(status) ? status : SEC_E_INTERNAL_ERROR;
    }
    if (outBuffer.cbBuffer != 0 && outBuffer.pvBuffer != nullptr) {
        const Integer sent = RawSend(outBuffer.pvBuffer, static_cast<Integer>(outBuffer.cbBuffer));
        FSecurityFunc.FreeContextBuffer(outBuffer.pvBuffer);
        if (sent == SOCKET_ERROR || sent == 0) {
            FSecurityFunc.DeleteSecurityContext(&FContext);
            DoSSLEvent(op, u"Sending the hello failed", SEC_E_INTERNAL_ERROR, ErrorOf(SEC_E_INTERNAL_ERROR));
            return SEC_E_INTERNAL_ERROR;
        }
    }
    status = HandshakeLoop(true);
    if (Failed(status)) DoSSLEvent(op, u"ClientHandshakeLoop failed", status, ErrorOf(status));
    return status;
}

SECURITY_STATUS TCustomSSLSocket::ContextStep(SecBufferDesc* input, SecBufferDesc* output)
{
    Cardinal attributes = 0;
    if (FIsServer) {
        // The first step makes the context (from the client's hello).
        const Cardinal request = FAuthClient ? kServerRequest | ASC_REQ_MUTUAL_AUTH : kServerRequest;
        return FSecurityFunc.AcceptSecurityContext(&FCreds, SecIsValidHandle(FContext) ? &FContext : nullptr, input,
                                                   request, SECURITY_NATIVE_DREP, &FContext, output, &attributes,
                                                   nullptr);
    }
    return FSecurityFunc.InitializeSecurityContextW(&FCreds, &FContext, nullptr, kClientRequest, 0,
                                                    SECURITY_NATIVE_DREP, input, 0, nullptr, output, &attributes,
                                                    nullptr);
}

SECURITY_STATUS TCustomSSLSocket::HandshakeLoop(bool doInitialRead)
{
    // The loop works in the socket's encrypted buffer, so that bytes after
    // the handshake's end (the first application record) stay there for
    // Recv. Without an initial read it starts from what the buffer holds.
    if (FIoBuffer.size() < kHandshakeBuffer) FIoBuffer.resize(kHandshakeBuffer);
    if (doInitialRead) FIoBufferPos = 0;
    bool read = doInitialRead;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS) {
        if (FIoBufferPos == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (read) {
                const Integer room = static_cast<Integer>(FIoBuffer.size()) - FIoBufferPos;
                const Integer n = room > 0 ? RawRecv(FIoBuffer.data() + FIoBufferPos, room) : 0;
                if (n == SOCKET_ERROR) {
                    status = SEC_E_INTERNAL_ERROR;
                    break;
                }
                if (n == 0) {
                    SetLastError(kErrorConnectionClosed);
                    status = SEC_E_INTERNAL_ERROR;
                    break;
                }
                FIoBufferPos += n;
            } else {
                read = true;
            }
        }
        SecBuffer inBuffers[2] = {{static_cast<Cardinal>(FIoBufferPos), SECBUFFER_TOKEN, FIoBuffer.data()},
                                  {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in{SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
        status = ContextStep(&in, &out);
        if (outBuffer.cbBuffer != 0 && outBuffer.pvBuffer != nullptr) {
            const Integer sent = RawSend(outBuffer.pvBuffer, static_cast<Integer>(outBuffer.cbBuffer));
            FSecurityFunc.FreeContextBuffer(outBuffer.pvBuffer);
            if (sent == SOCKET_ERROR || sent == 0) {
                status = SEC_E_INTERNAL_ERROR;
                break;
            }
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
        const bool extra = inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer != 0;
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            if (extra) {
                const Integer keep = static_cast<Integer>(inBuffers[1].cbBuffer);
                std::memmove(FIoBuffer.data(), FIoBuffer.data() + FIoBufferPos - keep, static_cast<std::size_t>(keep));
                FIoBufferPos = keep;
            } else {
                FIoBufferPos = 0;
            }
            if (status == SEC_E_OK) break;
            continue;
        }
        // SEC_I_INCOMPLETE_CREDENTIALS (no certificate of ours to offer) or
        // a failure (its alert, if any, went out above).
        break;
    }
    if (Failed(status) && SecIsValidHandle(FContext)) FSecurityFunc.DeleteSecurityContext(&FContext);
    return status;
}

SECURITY_STATUS TCustomSSLSocket::VerifyCertificate(PCCERT_CONTEXT certificate, const String& host,
                                                    Cardinal authType)
{
    const bool ofServer = authType == AUTHTYPE_SERVER;
    const String op = ofServer ? u"ClientVerifyCertificate" : u"ServerVerifyCertificate";
    if (certificate == nullptr) {
        DoSSLEvent(op, ofServer ? u"No server certificate found" : u"No client certificate found",
                   SEC_E_WRONG_PRINCIPAL, static_cast<Cardinal>(SEC_E_WRONG_PRINCIPAL));
        return SEC_E_WRONG_PRINCIPAL;
    }
    if (CertVerifyTimeValidity(nullptr, certificate) != 0) {
        // The check answers by its result and sets no error of its own.
        DoSSLEvent(op, u"CertVerifyTimeValidity failed", SEC_E_CERT_EXPIRED, CERT_E_EXPIRED);
        return SEC_E_CERT_EXPIRED;
    }
    CERT_CHAIN_PARA chainPara;
    chainPara.RequestedUsage = ofServer ? szOID_PKIX_KP_SERVER_AUTH : szOID_PKIX_KP_CLIENT_AUTH;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    SetLastError(0);
    // Our own store adds the site's intermediates and CRLs.
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, FMyCertStore, &chainPara,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr, &chain)) {
        DoSSLEvent(op, u"CertGetCertificateChain failed", SEC_E_INTERNAL_ERROR, ErrorOf(SEC_E_INTERNAL_ERROR));
        return SEC_E_INTERNAL_ERROR;
    }
    SECURITY_STATUS status = SEC_E_OK;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
    ssl.dwAuthType = authType;
    ssl.pwszServerName = host.c_str();
    CERT_CHAIN_POLICY_PARA policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS policyStatus;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &policyStatus)) {
        DoSSLEvent(op, u"CertVerifyCertificateChainPolicy failed", SEC_E_INTERNAL_ERROR,
                   ErrorOf(SEC_E_INTERNAL_ERROR));
        status = SEC_E_INTERNAL_ERROR;
    } else if (policyStatus.dwError != 0) {
        DoSSLEvent(op, u"Policy check failed", SEC_E_INTERNAL_ERROR, policyStatus.dwError);
        SetLastError(policyStatus.dwError);
        status = SEC_E_INTERNAL_ERROR;
    } else if (!ofServer) {
        // A client's certificate and every issuer above it, each on its own.
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        std::vector<void*> contexts;
        for (Cardinal i = 0; i < simple->cElement; ++i)
            contexts.push_back(const_cast<CERT_CONTEXT*>(simple->rgpElement[i]->pCertContext));
        CERT_REVOCATION_PARA revocationPara;
        revocationPara.cCertStore = 1;
        revocationPara.rgCertStore = &FMyCertStore;
        revocationPara.hCrlStore = FMyCertStore;
        CERT_REVOCATION_STATUS revocation;
        if (!CertVerifyRevocation(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE,
                                  static_cast<Cardinal>(contexts.size()), contexts.data(), CERT_VERIFY_REV_CHAIN_FLAG,
                                  &revocationPara, &revocation)) {
            DoSSLEvent(op, u"CertVerifyRevocation failed", SEC_E_INTERNAL_ERROR, revocation.dwError);
            SetLastError(revocation.dwError);
            status = SEC_E_INTERNAL_ERROR;
        }
    }
    CertFreeCertificateChain(chain);
    return status;
}

Integer TCustomSSLSocket::Recv(void* buffer, Integer length)
{
    if (FConInit) return SecureRecv(buffer, length);
    if (FAllowPlainText) return RawRecv(buffer, length);
    return 0;
}

Integer TCustomSSLSocket::Send(const void* buffer, Integer length)
{
    if (FConInit) return SecureSend(buffer, length);
    if (FAllowPlainText) return RawSend(buffer, length);
    return 0;
}

Integer TCustomSSLSocket::BytesWaiting()
{
    Integer waiting = 0;
    if (FHandle != INVALID_SOCKET) {
        int n = 0;
        if (::ioctl(static_cast<int>(FHandle), FIONREAD, &n) == 0) waiting = n;
    }
    if (!FConInit) return waiting;
    if (FReceiveBufLen > 0) return FReceiveBufLen;
    // A partial record alone would make Recv wait for its rest.
    if (waiting > 0) return waiting + FIoBufferPos;
    return WholeRecord(FIoBuffer.data(), static_cast<std::size_t>(FIoBufferPos)) != 0 ? FIoBufferPos : 0;
}

Integer TCustomSSLSocket::SecureRecv(void* buffer, Integer length)
{
    if (length <= 0) return 0;
    // Bytes decrypted earlier go first.
    if (FReceiveBufLen > 0) {
        const Integer n = std::min(length, FReceiveBufLen);
        std::memcpy(buffer, FReceiveBuf.data(), static_cast<std::size_t>(n));
        std::memmove(FReceiveBuf.data(), FReceiveBuf.data() + n, static_cast<std::size_t>(FReceiveBufLen - n));
        FReceiveBufLen -= n;
        return n;
    }
    SecPkgContext_StreamSizes sizes;
    SECURITY_STATUS status = FSecurityFunc.QueryContextAttributesW(&FContext, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (Failed(status)) {
        SetLastError(static_cast<Cardinal>(status));
        return 0;
    }
    const std::size_t record = std::size_t(sizes.cbHeader) + sizes.cbMaximumMessage + sizes.cbTrailer;
    if (FIoBuffer.size() < record) FIoBuffer.resize(record);

    std::vector<Byte> plain;
    bool needRead = FIoBufferPos == 0;
    for (;;) {
        if (needRead) {
            const Integer n = RawRecv(FIoBuffer.data() + FIoBufferPos,
                                      static_cast<Integer>(FIoBuffer.size()) - FIoBufferPos);
            if (n == SOCKET_ERROR) {
                // What this call decrypted already is delivered, not lost;
                // the client sees no data rather than an error otherwise.
                if (plain.empty()) return 0;
                break;
            }
            if (n == 0) {
                if (FIoBufferPos > 0 && plain.empty()) {
                    SetLastError(static_cast<Cardinal>(SEC_E_INTERNAL_ERROR));
                    return 0;
                }
                break;
            }
            FIoBufferPos += n;
        }
        needRead = false;
        SecBuffer buffers[4] = {{static_cast<Cardinal>(FIoBufferPos), SECBUFFER_DATA, FIoBuffer.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        status = FSecurityFunc.DecryptMessage(&FContext, &message, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            // With records in hand, the rest of a partial one is left for a
            // later call instead of waiting for it now.
            if (!plain.empty()) break;
            needRead = true;
            continue;
        }
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
            // The peer closed TLS or sent what cannot be read (an alert
            // refusing us): nothing held can ever be read. Kept, it would
            // be reported waiting forever and a reader would spin on it
            // until its time-out instead of seeing the connection end.
            FIoBufferPos = 0;
            SetLastError(static_cast<Cardinal>(status));
            break;
        }
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && data == nullptr) data = &b;
            if (b.BufferType == SECBUFFER_EXTRA && extra == nullptr) extra = &b;
        }
        if (data != nullptr && data->cbBuffer != 0) {
            const auto* p = static_cast<const Byte*>(data->pvBuffer);
            plain.insert(plain.end(), p, p + data->cbBuffer);
        }
        if (extra != nullptr && extra->cbBuffer != 0) {
            const Integer keep = static_cast<Integer>(extra->cbBuffer);
            std::memmove(FIoBuffer.data(), FIoBuffer.data() + FIoBufferPos - keep, static_cast<std::size_t>(keep));
            FIoBufferPos = keep;
        } else {
            FIoBufferPos = 0;
        }
        if (status == SEC_I_RENEGOTIATE) {
            status = HandshakeLoop(false);
            if (Failed(status)) {
                DoSSLEvent(FIsServer ? u"ServerRenegotiate" : u"ClientRenegotiate",
                           u"The handshake the peer asked for failed", status, ErrorOf(status));
                SetLastError(static_cast<Cardinal>(status));
                break;
            }
            // A new handshake is no end of the data: the caller asked for
            // bytes, and the peer's next records carry them.
            if (plain.empty()) {
                needRead = FIoBufferPos == 0;
                continue;
            }
        }
        if (FIoBufferPos == 0) break;
    }
    const Integer n = std::min(length, static_cast<Integer>(plain.size()));
    if (n > 0) std::memcpy(buffer, plain.data(), static_cast<std::size_t>(n));
    const std::size_t rest = plain.size() - static_cast<std::size_t>(n);
    if (rest != 0) {
        FReceiveBuf.assign(plain.begin() + n, plain.end());
        FReceiveBufLen = static_cast<Integer>(rest);
    }
    return n;
}

Integer TCustomSSLSocket::SecureSend(const void* buffer, Integer length)
{
    if (length <= 0) return 0;
    SecPkgContext_StreamSizes sizes;
    SECURITY_STATUS status = FSecurityFunc.QueryContextAttributesW(&FContext, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (Failed(status)) {
        SetLastError(static_cast<Cardinal>(status));
        return 0;
    }
    std::vector<Byte> record(std::size_t(sizes.cbHeader) + sizes.cbMaximumMessage + sizes.cbTrailer);
    const auto* bytes = static_cast<const Byte*>(buffer);
    Integer accepted = 0;
    while (accepted < length) {
        const Cardinal piece = std::min<Cardinal>(sizes.cbMaximumMessage, static_cast<Cardinal>(length - accepted));
        std::memcpy(record.data() + sizes.cbHeader, bytes + accepted, piece);
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                {piece, SECBUFFER_DATA, record.data() + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + piece},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        status = FSecurityFunc.EncryptMessage(&FContext, 0, &message, 0);
        if (Failed(status)) {
            SetLastError(static_cast<Cardinal>(status));
            return accepted;
        }
        const Integer total = static_cast<Integer>(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        // A record must go out whole, or the stream behind it is garbage.
        Integer sent = 0;
        while (sent < total) {
            const Integer n = RawSend(record.data() + sent, total - sent);
            if (n == SOCKET_ERROR) {
                if (WSAGetLastError() == WSAEWOULDBLOCK) break;
                return accepted > 0 ? accepted : SOCKET_ERROR;
            }
            sent += n;
        }
        accepted += static_cast<Integer>(piece);
    }
    return accepted;
}

void TCustomSSLSocket::Disconnect()
{
    const String op = FIsServer ? u"ServerDisconnect" : u"ClientDisconnect";
    Cardinal token = SCHANNEL_SHUTDOWN;
    SecBuffer tokenBuffer{sizeof token, SECBUFFER_TOKEN, &token};
    SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &tokenBuffer};
    SECURITY_STATUS status = FSecurityFunc.ApplyControlToken(&FContext, &tokenDesc);
    if (Failed(status)) {
        DoSSLEvent(op, u"ApplyControlToken failed", status, ErrorOf(status));
    } else {
        SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out{SECBUFFER_VERSION, 1, &outBuffer};
        status = ContextStep(nullptr, &out);
        if (Failed(status)) {
            DoSSLEvent(op, FIsServer ? u"AcceptSecurityContext failed" : u"InitializeSecurityContext failed", status,
                       ErrorOf(status));
        } else if (outBuffer.pvBuffer != nullptr && outBuffer.cbBuffer != 0) {
            const Integer sent = RawSend(outBuffer.pvBuffer, static_cast<Integer>(outBuffer.cbBuffer));
            if (sent == SOCKET_ERROR || sent == 0)
                DoSSLEvent(op, u"Sending the close notification failed", SEC_E_INTERNAL_ERROR,
                           ErrorOf(SEC_E_INTERNAL_ERROR));
        }
        if (outBuffer.pvBuffer != nullptr) FSecurityFunc.FreeContextBuffer(outBuffer.pvBuffer);
    }
    if (SecIsValidHandle(FContext)) FSecurityFunc.DeleteSecurityContext(&FContext);
}

void TCustomSSLSocket::Close()
{
    if (FSecureModeOn && FConInit) {
        FConInit = false;
        DoSSLEvent(u"", u"SSL shutdown", 0, 0);
        Disconnect();
    }
    FIoBufferPos = 0;
    FReceiveBufLen = 0;
    TCustomSocket::Close();
}
