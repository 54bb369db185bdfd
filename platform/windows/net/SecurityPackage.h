// The system security package's TLS provider and the certificate calls the
// logger's TLS socket makes, over OpenSSL. The shapes follow the platform's
// interface: credentials and contexts are handles, tokens and messages
// travel in typed buffer lists, and each call answers a security status.
//
// What the provider does here:
// - a client context runs the handshake over tokens the caller carries
//   (nothing here touches a socket); input that holds no complete TLS
//   record is answered SEC_E_INCOMPLETE_MESSAGE without being consumed, so
//   the caller can present it again with more bytes;
// - the server's certificate is not judged during the handshake: callers
//   check it afterwards with the certificate calls, as the caller decides
//   whether a failure counts;
// - DecryptMessage decrypts one record in place and hands back the bytes
//   after it as an extra buffer; a record that carries no application data
//   (a session ticket) answers SEC_E_OK with an empty data buffer;
// - EncryptMessage lays the record out from the header buffer's start; the
//   header, data and trailer buffers must be contiguous, and their counts
//   afterwards add up to the record's length;
// - the system's certificate stores ("MY") are empty: this platform keeps
//   no certificates of a user or machine. A file store (CertOpenStore with
//   CERT_STORE_PROV_FILENAME_W) stands in for them: a PEM file of
//   certificates, private keys and CRLs, or a PKCS#12 file without a
//   password; a certificate whose key the file holds can be a client's or
//   a server's credentials (a server cannot do without);
// - a server context asked for mutual authentication (ASC_REQ_MUTUAL_AUTH)
//   asks the client for a certificate and, like the client, leaves judging
//   it to the caller; a client that shows none still completes the
//   handshake. A server sends no session tickets: nothing here resumes a
//   session;
// - chains are built against the system's trusted roots (OpenSSL's default
//   paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), with the certificates
//   of an additional store as intermediates. Asked to check revocation, a
//   chain is checked against every CRL given: the additional store's and
//   those of the trusted-roots folder; a certificate whose issuer has no
//   CRL there counts as not revoked (the system's revocation servers have
//   no counterpart here), a revoked one fails with CRYPT_E_REVOKED and an
//   unusable CRL (stale, badly signed) with CRYPT_E_NO_REVOCATION_CHECK.
//   CertVerifyRevocation judges the same way, by the CRLs of the stores
//   its caller names.
#pragma once

#include "rtl/RtlTypes.h"

using SECURITY_STATUS = Integer;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<SECURITY_STATUS>(0x80090322);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<SECURITY_STATUS>(0x80090326);
constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090328);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090330);

// Certificate policy errors (the chain policy's status).
constexpr Cardinal CERT_E_EXPIRED = 0x800B0101;
constexpr Cardinal CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr Cardinal CERT_E_CHAINING = 0x800B010A;
constexpr Cardinal CERT_E_WRONG_USAGE = 0x800B0110;
constexpr Cardinal CERT_E_CN_NO_MATCH = 0x800B010F;
constexpr Cardinal TRUST_E_CERT_SIGNATURE = 0x80096004;
constexpr Cardinal CRYPT_E_REVOKED = 0x80092010;
constexpr Cardinal CRYPT_E_NO_REVOCATION_CHECK = 0x80092012;
constexpr Cardinal CRYPT_E_NOT_FOUND = 0x80092004;

// The system's text of a security status or certificate error code; other
// codes as WinSockErrorMessage (empty when nothing knows the code).
String SecurityErrorMessage(Cardinal code);

constexpr Cardinal SECBUFFER_VERSION = 0;
constexpr Cardinal SECBUFFER_EMPTY = 0;
constexpr Cardinal SECBUFFER_DATA = 1;
constexpr Cardinal SECBUFFER_TOKEN = 2;
constexpr Cardinal SECBUFFER_EXTRA = 5;
constexpr Cardinal SECBUFFER_STREAM_TRAILER = 6;
constexpr Cardinal SECBUFFER_STREAM_HEADER = 7;

constexpr Cardinal SECPKG_CRED_INBOUND = 1;
constexpr Cardinal SECPKG_CRED_OUTBOUND = 2;
constexpr Cardinal SECPKG_ATTR_STREAM_SIZES = 4;
constexpr Cardinal SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr Cardinal SECURITY_NATIVE_DREP = 0x10;
constexpr Cardinal SCHANNEL_SHUTDOWN = 1;
constexpr Cardinal SCHANNEL_CRED_VERSION = 4;

constexpr Cardinal ISC_REQ_REPLAY_DETECT = 0x4;
constexpr Cardinal ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr Cardinal ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr Cardinal ISC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr Cardinal ISC_REQ_EXTENDED_ERROR = 0x4000;
constexpr Cardinal ISC_REQ_STREAM = 0x8000;

constexpr Cardinal ASC_REQ_MUTUAL_AUTH = 0x2;
constexpr Cardinal ASC_REQ_REPLAY_DETECT = 0x4;
constexpr Cardinal ASC_REQ_SEQUENCE_DETECT = 0x8;
constexpr Cardinal ASC_REQ_CONFIDENTIALITY = 0x10;
constexpr Cardinal ASC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr Cardinal ASC_REQ_EXTENDED_ERROR = 0x8000;
constexpr Cardinal ASC_REQ_STREAM = 0x10000;

constexpr Cardinal SCH_CRED_NO_SYSTEM_MAPPER = 0x2;
constexpr Cardinal SCH_CRED_NO_DEFAULT_CREDS = 0x10;
constexpr Cardinal SCH_CRED_REVOCATION_CHECK_CHAIN = 0x200;

extern const Char* const UNISP_NAME_W; // "Microsoft Unified Security Protocol Provider"

struct SecHandle {
    NativeUInt dwLower = 0;
    NativeUInt dwUpper = 0;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
inline bool SecIsValidHandle(const SecHandle& h) { return h.dwLower != 0; }

struct SecBuffer {
    Cardinal cbBuffer = 0;
    Cardinal BufferType = SECBUFFER_EMPTY;
    void* pvBuffer = nullptr;
};

struct SecBufferDesc {
    Cardinal ulVersion = SECBUFFER_VERSION;
    Cardinal cBuffers = 0;
    SecBuffer* pBuffers = nullptr;
};

struct SecPkgContext_StreamSizes {
    Cardinal cbHeader = 0;
    Cardinal cbTrailer = 0;
    Cardinal cbMaximumMessage = 0;
    Cardinal cBuffers = 0;
    Cardinal cbBlockSize = 0;
};

// A certificate (with the chain its sender presented and, for our own
// certificates, the private key). Reference-counted; released with
// CertFreeCertificateContext.
struct CERT_CONTEXT;
using PCCERT_CONTEXT = const CERT_CONTEXT*;
struct CERT_STORE;
using HCERTSTORE = CERT_STORE*;

// A chain as built: one simple chain whose elements run from the
// certificate asked about towards its root (as far as the chain reached).
struct CERT_CHAIN_ELEMENT {
    Cardinal cbSize = sizeof(CERT_CHAIN_ELEMENT);
    PCCERT_CONTEXT pCertContext = nullptr;
};
struct CERT_SIMPLE_CHAIN {
    Cardinal cbSize = sizeof(CERT_SIMPLE_CHAIN);
    Cardinal cElement = 0;
    CERT_CHAIN_ELEMENT** rgpElement = nullptr;
};
struct CERT_CHAIN_CONTEXT {
    Cardinal cbSize = sizeof(CERT_CHAIN_CONTEXT);
    Cardinal cChain = 0;
    CERT_SIMPLE_CHAIN** rgpChain = nullptr;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct SCHANNEL_CRED {
    Cardinal dwVersion = 0;
    Cardinal cCreds = 0;
    PCCERT_CONTEXT* paCred = nullptr;
    HCERTSTORE hRootStore = nullptr;
    Cardinal grbitEnabledProtocols = 0;
    Cardinal dwMinimumCipherStrength = 0;
    Cardinal dwFlags = 0;
};

struct SecurityFunctionTableW {
    Cardinal dwVersion;
    SECURITY_STATUS (*AcquireCredentialsHandleW)(const Char* principal, const Char* package, Cardinal credentialUse,
                                                 void* logonId, void* authData, void* getKeyFn, void* getKeyArgument,
                                                 CredHandle* credential, Int64* expiry);
    SECURITY_STATUS (*FreeCredentialsHandle)(CredHandle* credential);
    SECURITY_STATUS (*InitializeSecurityContextW)(CredHandle* credential, CtxtHandle* context, const Char* targetName,
                                                  Cardinal contextReq, Cardinal reserved1, Cardinal targetDataRep,
                                                  SecBufferDesc* input, Cardinal reserved2, CtxtHandle* newContext,
                                                  SecBufferDesc* output, Cardinal* contextAttr, Int64* expiry);
    SECURITY_STATUS (*AcceptSecurityContext)(CredHandle* credential, CtxtHandle* context, SecBufferDesc* input,
                                             Cardinal contextReq, Cardinal targetDataRep, CtxtHandle* newContext,
                                             SecBufferDesc* output, Cardinal* contextAttr, Int64* expiry);
    SECURITY_STATUS (*DeleteSecurityContext)(CtxtHandle* context);
    SECURITY_STATUS (*ApplyControlToken)(CtxtHandle* context, SecBufferDesc* input);
    SECURITY_STATUS (*QueryContextAttributesW)(CtxtHandle* context, Cardinal attribute, void* buffer);
    SECURITY_STATUS (*FreeContextBuffer)(void* buffer);
    SECURITY_STATUS (*EncryptMessage)(CtxtHandle* context, Cardinal qop, SecBufferDesc* message, Cardinal sequence);
    SECURITY_STATUS (*DecryptMessage)(CtxtHandle* context, SecBufferDesc* message, Cardinal sequence, Cardinal* qop);
};

// The provider's function table; never nil here.
SecurityFunctionTableW* InitSecurityInterfaceW();

// --- certificates -------------------------------------------------------------

constexpr Cardinal X509_ASN_ENCODING = 1;
constexpr Cardinal PKCS_7_ASN_ENCODING = 0x10000;
// The find type by one attribute of the subject; the find parameter here
// is the attribute's value as NUL-terminated ANSI text (the common name).
constexpr Cardinal CERT_FIND_SUBJECT_ATTR = 0x30007;
constexpr Cardinal CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
constexpr NativeUInt CERT_STORE_PROV_SYSTEM_W = 10;
constexpr NativeUInt CERT_STORE_PROV_FILENAME_W = 8;
constexpr Cardinal CERT_STORE_READONLY_FLAG = 0x8000;
constexpr Cardinal CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
constexpr Cardinal CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
constexpr Cardinal AUTHTYPE_CLIENT = 1;
constexpr Cardinal AUTHTYPE_SERVER = 2;
constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
constexpr NativeUInt CERT_CHAIN_POLICY_SSL = 4;

struct CERT_CHAIN_PARA {
    const char* RequestedUsage = nullptr; // one usage OID, nil for any
};

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    Cardinal dwAuthType = AUTHTYPE_SERVER;
    Cardinal fdwChecks = 0;
    const Char* pwszServerName = nullptr;
};

struct CERT_CHAIN_POLICY_PARA {
    Cardinal dwFlags = 0;
    void* pvExtraPolicyPara = nullptr; // SSL_EXTRA_CERT_CHAIN_POLICY_PARA*
};

struct CERT_CHAIN_POLICY_STATUS {
    Cardinal dwError = 0;
    Integer lChainIndex = -1;
    Integer lElementIndex = -1;
};

HCERTSTORE CertOpenSystemStoreW(NativeUInt provider, const Char* storeName);
// System stores by name (CERT_STORE_PROV_SYSTEM_W, the location in flags,
// the name as parameter), and file stores (CERT_STORE_PROV_FILENAME_W, the
// file's name as parameter, Windows-style or local; read once, at the
// open). A file that cannot be read fails with its error, one that holds
// neither a certificate nor a CRL with ERROR_INVALID_DATA.
HCERTSTORE CertOpenStore(NativeUInt provider, Cardinal encoding, NativeUInt cryptProvider, Cardinal flags,
                         const void* parameter);
bool CertCloseStore(HCERTSTORE store, Cardinal flags);
// CERT_FIND_SUBJECT_ATTR: the next certificate after previous (which is
// released) with a common name equal to the text; nil with
// CRYPT_E_NOT_FOUND when there is none.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, Cardinal encoding, Cardinal findFlags, Cardinal findType,
                                          const void* findPara, PCCERT_CONTEXT previous);
bool CertFreeCertificateContext(PCCERT_CONTEXT context);
// time nil: now. -1 not yet valid, 1 expired, 0 valid.
Integer CertVerifyTimeValidity(const Int64* time, PCCERT_CONTEXT context);
// With CERT_CHAIN_REVOCATION_CHECK_CHAIN every element is checked against
// the CRLs given (see above).
bool CertGetCertificateChain(void* engine, PCCERT_CONTEXT context, const Int64* time, HCERTSTORE additionalStore,
                             const CERT_CHAIN_PARA* para, Cardinal flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain);
bool CertVerifyCertificateChainPolicy(NativeUInt policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para, CERT_CHAIN_POLICY_STATUS* status);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);

constexpr Cardinal CERT_CONTEXT_REVOCATION_TYPE = 1;
// The contexts are a chain: each one's issuer is the next.
constexpr Cardinal CERT_VERIFY_REV_CHAIN_FLAG = 0x1;

struct CERT_REVOCATION_PARA {
    Cardinal cbSize = sizeof(CERT_REVOCATION_PARA);
    PCCERT_CONTEXT pIssuerCert = nullptr; // the last context's issuer, when known
    Cardinal cCertStore = 0;
    HCERTSTORE* rgCertStore = nullptr;
    HCERTSTORE hCrlStore = nullptr;
};

struct CERT_REVOCATION_STATUS {
    Cardinal cbSize = sizeof(CERT_REVOCATION_STATUS);
    Cardinal dwIndex = 0; // the first context that failed
    Cardinal dwError = 0;
    Cardinal dwReason = 0;
};

// Each context against the CRLs of the stores in the parameters (the CRL
// store and the others): True when none is revoked; else False with the
// context's index and CRYPT_E_REVOKED (or CRYPT_E_NO_REVOCATION_CHECK for
// an unusable CRL) in the status and as the last error. A self-signed
// context and one no CRL there speaks for pass.
bool CertVerifyRevocation(Cardinal encoding, Cardinal revocationType, Cardinal count, void* contexts[],
                          Cardinal flags, const CERT_REVOCATION_PARA* para, CERT_REVOCATION_STATUS* status);

