// The logger's plain network layer for its mail senders: the counted start
// and stop of the sockets interface, name resolution for IPv4 and numeric
// IPv6 addresses, the socket error classes, the small blocking socket pair
// that the TLS socket (ESocketSSL) and the SMTP client (ESMTPClient)
// extend, and the look-up of a domain's mail exchanger.
//
// Socket calls report failure by their result and leave the WinSock error
// number in the thread's last error; raising is the client's business.
#pragma once

#include "pallixlog/EBase.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "windows/net/WinSock.h"

#include <array>
#include <netinet/in.h>
#include <poll.h>

// --- errors ---------------------------------------------------------------------

class EPallixWinSockError : public Exception {
public:
    // An empty message becomes the system's text for the code.
    EPallixWinSockError(Cardinal code, const String& description, const String& message);
    explicit EPallixWinSockError(const String& message);
    String ClassName() const override { return u"EPallixWinSockError"; }
    Cardinal GetErrorCode() const { return FErrorCode; }
    const String& GetDescription() const { return FDescription; }

private:
    Cardinal FErrorCode = 0;
    String FDescription;
};

#define KVX_DECLARE_WINSOCK_ERROR(Name, Base)                                                      \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        Name(Cardinal code, const String& description, const String& message)                      \
            : Base(code, description, message)                                                     \
        {                                                                                          \
        }                                                                                          \
        explicit Name(const String& message) : Base(message) {}                                    \
        String ClassName() const override { return u## #Name; }                                    \
    }

KVX_DECLARE_WINSOCK_ERROR(EPallixSocketError, EPallixWinSockError);
KVX_DECLARE_WINSOCK_ERROR(EPallixFuncNotFoundError, EPallixSocketError);
KVX_DECLARE_WINSOCK_ERROR(EPallixSocketErrorLogged, EPallixSocketError);

class EDNSError : public EPallixLogGeneralError {
public:
    EDNSError(Integer code, const String& message) : EPallixLogGeneralError(message), FErrorCode(code) {}
    String ClassName() const override { return u"EDNSError"; }
    Integer GetErrorCode() const { return FErrorCode; }

private:
    Integer FErrorCode;
};

// --- the sockets interface ----------------------------------------------------------

// True when started; every successful start is paired with one stop.
bool StartWinSock();
void StopWinSock();
Integer WinSockUseCount();

// In network order; 0.0.0.0 for an empty host, INADDR_NONE
// (255.255.255.255) for a host that cannot be resolved.
Cardinal ResolveIPv4(const String& host, Cardinal port, bool tcp);
// Numeric IPv6 texts only; anything else gives the unspecified address.
std::array<Byte, 16> ResolveIPv6(const String& host, Cardinal port);
// Empty when it cannot be read.
String GetLocalHostName();
// The numeric text of a socket address of 16 (IPv4) or 28 (IPv6) bytes;
// empty on failure.
String AddressToText(const sockaddr_in6& address, Integer length);

// The host to deliver the address's mail to: the exchange of the domain's
// mail-exchanger record of the lowest preference (the first listed among
// equals), or the domain itself when it has no such records (RFC 5321,
// 5.1). The domain is the text after the first '@', or all of it.
// Raises EDNSError.
String GetMailExchanger(const String& address);
// The choice behind GetMailExchanger, given the query's status and answer.
// A domain whose only exchange is the root name ("null MX", RFC 7505)
// takes no mail and raises DNS_INFO_NO_RECORDS: delivering to an empty
// host would reach this machine instead.
struct DNS_RECORD;
String ChooseMailExchanger(const String& domain, Integer status, const DNS_RECORD* records);
// The message of a DNS status ("DNS_RCODE_NAME_ERROR", "DNS error #9003").
String DNSErrorMessage(Integer status);

// --- waits for an endpoint ------------------------------------------------------------

// One wait of the calling thread for an endpoint: at most the given time
// (milliseconds from the wait's start; 0, no limit of its own) and what is
// left of the thread's send deadline, made as a series of looks of at most
// 100 ms. Before each look the bound is read again, so that a cut of it (a
// stop request, on another thread) ends the wait within one look.
class TBoundedWait {
public:
    explicit TBoundedWait(Cardinal timeout);
    // The next look's length (milliseconds, at least 1); 0 when the wait is
    // over: its time ran out, or the deadline passed or was cut.
    Cardinal NextLook();
    // Whether the wait ended because the bound was cut.
    bool WasCut() const { return FCut; }

private:
    Cardinal FTimeout;
    UInt64 FStarted;
    bool FCut = false;
};
// poll for at most timeout milliseconds (0: look once, without waiting)
// under the thread's send deadline, in looks of a TBoundedWait; a signal
// does not end it early. poll's result: the descriptors ready, 0 when the
// time or the deadline ran out, -1 on a failure, and -1 with errno EINTR
// when the bound was cut.
int PollWithinSendDeadline(pollfd* fds, nfds_t count, Cardinal timeout);

// --- sockets ---------------------------------------------------------------------------

enum TNetworkProtocol { npUnknown, npTCP4, npTCP6, npUDP4, npUDP6 };

class TCustomAsyncSocket : public TObject {
public:
    TCustomAsyncSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout, Cardinal connectTimeout,
                       Cardinal protocol, Cardinal type, Cardinal family, Cardinal port);
    TCustomAsyncSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout, Cardinal connectTimeout,
                       TNetworkProtocol protocol, Cardinal port);
    ~TCustomAsyncSocket() override;
    TCustomAsyncSocket(const TCustomAsyncSocket&) = delete;
    TCustomAsyncSocket& operator=(const TCustomAsyncSocket&) = delete;
    String ClassName() const override { return u"TCustomAsyncSocket"; }

    virtual bool Bind();
    virtual bool Connect();
    virtual bool SetSocketMode();
    virtual bool Accept(TCustomAsyncSocket& target);
    virtual bool Listen(Integer backlog);
    virtual bool GetPeerName(sockaddr_in6& address, Integer& length);
    virtual bool GetRemoteAddress(String& address, Cardinal& port);
    virtual bool GetSockName(sockaddr_in6& address, Integer& length);
    virtual bool GetLocalAddress(String& address, Cardinal& port);
    // The count received, 0 when the peer closed, SOCKET_ERROR on failure.
    virtual Integer Recv(void* buffer, Integer length);
    virtual Integer RecvFrom(void* buffer, Integer length, sockaddr_in6& from, Integer& fromLength);
    // The count sent or SOCKET_ERROR.
    virtual Integer Send(const void* buffer, Integer length);
    virtual Integer SendTo(const void* buffer, Integer length, const sockaddr_in6& to, Integer toLength);
    virtual bool Open();
    virtual void Close();
    virtual void SetHandle(TSocketHandle handle);
    virtual TSocketHandle DetachHandle();

    TSocketHandle GetHandle() const { return FHandle; }
    bool IsOpen() const { return FHandle != INVALID_SOCKET; }
    const String& GetHost() const { return FHost; }
    Cardinal GetPort() const { return FPort; }
    Cardinal GetFamily() const { return FFamily; }
    const sockaddr_in6& GetSockAddr() const { return FSockAddr; }
    Integer GetSockAddrLen() const { return FSockAddrLen; }
    Cardinal GetConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(Cardinal value) { FConnectTimeout = value; }
    Cardinal GetSendTimeout() const { return FSendTimeout; }
    void SetSendTimeout(Cardinal value) { FSendTimeout = value; }
    Cardinal GetRecvTimeout() const { return FRecvTimeout; }
    void SetRecvTimeout(Cardinal value) { FRecvTimeout = value; }

protected:
    TSocketHandle FHandle = INVALID_SOCKET;
    // One storage seen as either form; the Windows family numbers are kept
    // in the fields, the local ones in the address.
    sockaddr_in6 FSockAddr{};
    Integer FSockAddrLen = 0;
    String FHost;
    Cardinal FPort = 0;
    Cardinal FFamily = 0;
    Cardinal FType = 0;
    Cardinal FProtocol = 0;
    Cardinal FConnectTimeout = 0;
    Cardinal FSendTimeout = 0;
    Cardinal FRecvTimeout = 0;

    sockaddr_in& SockAddr4() { return reinterpret_cast<sockaddr_in&>(FSockAddr); }

private:
    void Init(const String& address, Cardinal recvTimeout, Cardinal sendTimeout, Cardinal connectTimeout,
              Cardinal protocol, Cardinal type, Cardinal family, Cardinal port);
};

// The blocking socket with receive and send time-outs.
class TCustomSocket : public TCustomAsyncSocket {
public:
    using TCustomAsyncSocket::TCustomAsyncSocket;
    String ClassName() const override { return u"TCustomSocket"; }
    bool SetSocketMode() override;
};

void ESocketStart();
void ESocketStop();
