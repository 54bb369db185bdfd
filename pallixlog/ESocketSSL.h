// TLS on top of the blocking socket, driven through the system security
// package (windows/net/SecurityPackage.h). The SMTP client uses the client
// side, from the first byte (implicit TLS) or switched on in the middle of
// a plain conversation (STARTTLS). The server side listens with a named
// certificate and shakes hands with each connection it accepts, checking
// the client's certificate when asked to. No TLS failure raises: each step reports
// a log event (DoSSLEvent) and the connection sequence answers False, which
// the client turns into its error; with IgnoreSSLErrors a failing sequence
// is logged and the connection counts as secured.
#pragma once

#include "pallixlog/ESocket.h"
#include "windows/net/SecurityPackage.h"

#include <vector>

class TCustomSSLSocket : public TCustomSocket {
public:
    // Raises the last operating-system error when the security package
    // cannot be loaded.
    TCustomSSLSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout, Cardinal connectTimeout,
                     Cardinal protocol, Cardinal type, Cardinal family, Cardinal port);
    TCustomSSLSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout, Cardinal connectTimeout,
                     TNetworkProtocol protocol, Cardinal port);
    ~TCustomSSLSocket() override;
    String ClassName() const override { return u"TCustomSSLSocket"; }

    void DisableSSL();
    // A connected client shakes hands at once. The server role is chosen
    // before the listening socket opens: each connection Accept takes then
    // shakes hands as a server; it cannot be switched on over a connection.
    void EnableSSL(bool server = false);

    bool Connect() override;
    // A TLS target takes this socket's certificate settings; with TLS on it
    // shakes hands as the server, and the answer is whether that and the
    // client's checks succeeded (the target stays open either way).
    bool Accept(TCustomAsyncSocket& target) override;
    // A server that does not ask for client certificates makes sure of its
    // own credentials first.
    bool Listen(Integer backlog) override;
    // Through TLS once it is established, raw while plain text is allowed,
    // otherwise nothing (0).
    Integer Recv(void* buffer, Integer length) override;
    Integer Send(const void* buffer, Integer length) override;
    void Close() override;

    // Bytes a Recv can hand out without waiting for a whole record: the
    // decrypted bytes kept, a complete record kept, and what the system
    // holds for the socket.
    Integer BytesWaiting();

    bool GetIgnoreSSLErrors() const { return FIgnoreSSLErrors; }
    void SetIgnoreSSLErrors(bool value) { FIgnoreSSLErrors = value; }
    const String& GetCertName() const { return FCertName; }
    void SetCertName(const String& value) { FCertName = value; }
    // The certificate file that stands in for the "MY" store (empty: that
    // store, which holds nothing on this platform): this side's certificate
    // is looked up in it by name, and its certificates and CRLs join the
    // check of the peer's chain.
    const String& GetCertStoreFile() const { return FCertStoreFile; }
    void SetCertStoreFile(const String& value) { FCertStoreFile = value; }
    // A server asks each client for a certificate its trusted roots vouch
    // for, for client authentication, and not revoked by a CRL of its store.
    bool GetAuthClient() const { return FAuthClient; }
    void SetAuthClient(bool value) { FAuthClient = value; }
    bool GetSecured() const { return FConInit; }
    bool GetSecureModeOn() const { return FSecureModeOn; }

protected:
    // The TLS log event: operation is empty for a note. The base makes the
    // status, or else the given error, the thread's last error.
    virtual void DoSSLEvent(const String& operation, const String& message, SECURITY_STATUS status,
                            Cardinal lastError);

    String FCertName;
    String FCertStoreFile;
    Cardinal FSSLProtocols = 0; // enabled protocol bits; 0: the system's choice
    PCCERT_CONTEXT FCertContext = nullptr;
    HCERTSTORE FMyCertStore = nullptr;
    SCHANNEL_CRED FSchannelCred{};
    CredHandle FCreds{};
    CtxtHandle FContext{};
    SecurityFunctionTableW FSecurityFunc{};
    std::vector<Byte> FReceiveBuf;
    Integer FReceiveBufLen = 0;
    std::vector<Byte> FIoBuffer;
    Integer FIoBufferPos = 0;
    bool FIsServer = false;
    bool FMachineStore = false;
    bool FAuthClient = false;
    bool FConInit = false;
    bool FAllowPlainText = false;
    bool FSecureModeOn = false;
    bool FIgnoreSSLErrors = false;

private:
    void LoadSecurityPackage();
    // This side's store: the named file, else the user's (or with
    // FMachineStore the machine's) "MY" store.
    bool OpenMyStore(const String& operation);
    // FCertContext, found by FCertName in that store.
    bool FindMyCertificate(const String& operation);
    Integer RawSend(const void* buffer, Integer length);
    Integer RawRecv(void* buffer, Integer length);
    SECURITY_STATUS ClientCreateCredentials();
    SECURITY_STATUS ServerCreateCredentials();
    bool ClientConnect(const String& host);
    bool ServerConnect();
    SECURITY_STATUS ClientHandshake(const String& host);
    // One call of the role's context function over the given tokens.
    SECURITY_STATUS ContextStep(SecBufferDesc* input, SecBufferDesc* output);
    SECURITY_STATUS HandshakeLoop(bool doInitialRead);
    // The peer's certificate: a server's (authType AUTHTYPE_SERVER, for the
    // host name) or a client's (AUTHTYPE_CLIENT).
    SECURITY_STATUS VerifyCertificate(PCCERT_CONTEXT certificate, const String& host, Cardinal authType);
    void Disconnect();
    Integer SecureRecv(void* buffer, Integer length);
    Integer SecureSend(const void* buffer, Integer length);
    void FreeSecurity();
};
