// TCP channel over POSIX sockets: resolution, connection (on a connector
// thread when a connect time-out is set), socket options and the socket
// error texts that the monitor client and its users see.
#include "framework/CRVioTcp.h"

#include "rtl/Format.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const Char* const kReadError = u"Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const Char* const kWriteError = u"Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const Char* const kWaitError = u"Error on data waiting from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
const Char* const kCreateError = u"Cannot create TCP/IP socket:\r\n%s.\r\nSocket Error Code: %d($%X)";

int FamilyOf(TIPVersion v)
{
    switch (v) {
    case ivIPv4: return AF_INET;
    case ivIPv6: return AF_INET6;
    case ivIPBoth: return AF_UNSPEC;
    }
    return AF_UNSPEC;
}

void SetOption(int sd, int level, int name, const void* value, socklen_t len)
{
    if (setsockopt(sd, level, name, value, len) != 0)
        RaiseLastOSError(ErrnoToOSError(errno));
}

// Waits for a non-blocking connect to finish; its outcome as an errno value.
// The cancel descriptor, when given, cuts the wait short with ETIMEDOUT.
int FinishConnect(int sd, int cancelFd)
{
    pollfd fds[2] = {{sd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    nfds_t n = cancelFd != -1 ? 2 : 1;
    for (;;) {
        int rc = poll(fds, n, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 2 && (fds[1].revents & POLLIN) != 0)
            return ETIMEDOUT;
        if (fds[0].revents != 0)
            break;
    }
    // Writability alone says the attempt ended, not that it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

void SetBlocking(int sd, bool blocking)
{
    int flags = fcntl(sd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(sd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

} // namespace

TCRVioTcp::TCRVioTcp(const String& Hostname, Integer Port, TIPVersion IPVersion)
    : FHostname(Hostname), FPort(Port), FIPVersion(IPVersion)
{
}

TCRVioTcp::~TCRVioTcp() { Close(); }

void TCRVioTcp::SetSocketError(const Char* Fmt, int Err)
{
    Cardinal code = ErrnoToOSError(Err);
    FLastErrorCode = static_cast<Integer>(code);
    FLastError = Format(Fmt, {SysErrorMessage(code), code, code});
}

void TCRVioTcp::RaiseActive(const Char* Msg)
{
    FLastErrorCode = 0;
    FLastError = Msg;
    throw SocketException(FLastError);
}

void TCRVioTcp::SetHost(const String& Value)
{
    if (IsActive())
        RaiseActive(u"Cannot change host for the active connection");
    FHostname = Value;
}

void TCRVioTcp::SetPort(Integer Value)
{
    if (IsActive())
        RaiseActive(u"Cannot change port for the active connection");
    FPort = Value;
}

void TCRVioTcp::SetIPVersion(TIPVersion Value)
{
    if (IsActive())
        RaiseActive(u"Cannot change TCP/IP version for the active connection");
    FIPVersion = Value;
}

void TCRVioTcp::SetTimeout(Integer Value)
{
    SetReceiveTimeout(Value);
    FConnectionTimeout = Value;
}

void TCRVioTcp::SetSendTimeout(Integer Value)
{
    if (Value == FSendTimeout)
        return;
    FSendTimeout = Value;
    if (IsActive())
        ApplySendTimeout();
}

void TCRVioTcp::SetReceiveTimeout(Integer Value)
{
    if (Value == FReceiveTimeout)
        return;
    FReceiveTimeout = Value;
    if (IsActive())
        ApplyReceiveTimeout();
}

// Time-outs go to the socket in its native form. A send time-out of 0 is
// the socket's own default (no limit), so setting it changes nothing on a
// new socket and clears an earlier limit on an open one.
void TCRVioTcp::ApplySendTimeout()
{
    timeval tv{FSendTimeout > 0 ? FSendTimeout : 0, 0};
    SetOption(FSd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TCRVioTcp::ApplyReceiveTimeout()
{
    timeval tv{FReceiveTimeout > 0 ? FReceiveTimeout : 0, 0};
    SetOption(FSd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void TCRVioTcp::SetNoDelay()
{
    int one = 1;
    SetOption(FSd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool TCRVioTcp::ConnectSteps(int CancelFd)
{
    addrinfo hints{};
    hints.ai_family = FamilyOf(FIPVersion);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    UTF8String host = StringToUTF8(FHostname);
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // The resolver's own codes are no system errors; a name it cannot
        // find is reported as "not found", a failing system call as itself.
        Cardinal code = rc == EAI_SYSTEM ? ErrnoToOSError(errno) : Cardinal(ERROR_NOT_FOUND);
        FLastErrorCode = static_cast<Integer>(code);
        FLastError = Format(u"Unknown host '%s'.\r\nSocket Error Code: %d($%X)", {FHostname, code, code});
        if (found != nullptr)
            freeaddrinfo(found);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);

    // Only the first address is tried.
    sockaddr_storage addr{};
    assert(found->ai_addrlen <= sizeof addr);
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    socklen_t addrLen = found->ai_addrlen;

    int sd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sd < 0) {
        SetSocketError(kCreateError, errno);
        return false;
    }
    FSd = sd;
    int on = 1;
    int idle = KeepAliveTime / 1000;
    int interval = KeepAliveInterval / 1000;
    if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(sd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(sd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
        SetSocketError(kCreateError, errno);
        return false;
    }

    auto port = htons(static_cast<uint16_t>(FPort));
    if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = port;
    else
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = port;

    // The connect runs non-blocking so that it can be abandoned; it counts
    // as done only once the socket reports no pending error.
    SetBlocking(sd, false);
    int err = 0;
    if (connect(sd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
        err = errno == EINPROGRESS || errno == EINTR ? FinishConnect(sd, CancelFd) : errno;
    SetBlocking(sd, true);
    if (err != 0) {
        Cardinal code = ErrnoToOSError(err);
        FLastErrorCode = static_cast<Integer>(code);
        FLastError = Format(u"Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)",
                            {FHostname, SysErrorMessage(code), code, code});
        return false;
    }
    return true;
}

bool TCRVioTcp::TryConnect()
{
    bool result = TCRVio::TryConnect();
    FLastError.clear();
    FLastErrorCode = 0;
    if (FHostname.empty())
        FHostname = u"localhost";

    try {
        if (FConnectionTimeout <= 0) {
            result = ConnectSteps(-1);
        } else {
            auto connector = std::make_unique<TConnector>(this);
            bool timedOut =
                connector->Wait(static_cast<Cardinal>(std::min<UInt64>(UInt64(FConnectionTimeout) * 1000, UINT32_MAX)));
            bool connected = !timedOut && connector->GetResult();
            // The connector is gone before the fields it writes are read.
            connector.reset();
            if (timedOut) {
                FLastErrorCode = static_cast<Integer>(ErrnoToOSError(ETIMEDOUT));
                FLastError = Format(u"Cannot connect to server on host '%s': Connection timed out", {FHostname});
                result = false;
            } else {
                result = connected && FLastError.empty();
            }
        }
        if (result) {
            SetNoDelay();
            ApplyReceiveTimeout();
            ApplySendTimeout();
        }
    } catch (...) {
        Close();
        throw;
    }
    if (!result)
        Close();
    return result;
}

void TCRVioTcp::Connect()
{
    if (!TryConnect())
        throw SocketException(FLastError.empty() ? String(u"Unknown socket error") : FLastError);
}

void TCRVioTcp::Close()
{
    if (FSd == -1)
        return;
    shutdown(FSd, SHUT_RDWR);
    close(FSd);
    FSd = -1;
}

Integer TCRVioTcp::ReadNoWait(Byte* Buffer, Integer Offset, Integer Count)
{
    FLastError.clear();
    FLastErrorCode = 0;
    ssize_t got;
    do
        got = recv(FSd, Buffer + Offset, static_cast<std::size_t>(Count), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        SetSocketError(kReadError, errno);
        return 0;
    }
    return static_cast<Integer>(got);
}

Integer TCRVioTcp::WriteNoWait(const Byte* Buffer, Integer Offset, Integer Count)
{
    FLastError.clear();
    FLastErrorCode = 0;
    ssize_t sent;
    // A peer that has gone must give an error, not end the process.
    do
        sent = send(FSd, Buffer + Offset, static_cast<std::size_t>(Count), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        SetSocketError(kWriteError, errno);
        return 0;
    }
    return static_cast<Integer>(sent);
}

Integer TCRVioTcp::Write(const Byte* Buffer, Integer Offset, Integer Count)
{
    if (!IsActive()) {
        FLastErrorCode = 0;
        FLastError = u"Error on data writing to the connection: Invalid socket";
        return 0;
    }
    return TCRVio::Write(Buffer, Offset, Count);
}

bool TCRVioTcp::WaitForData(Integer Timeout)
{
    FLastError.clear();
    FLastErrorCode = 0;
    pollfd fd{FSd, POLLIN, 0};
    int ms = Timeout < 0 ? -1 : static_cast<int>(std::min<Int64>(Int64(Timeout) * 1000, INT32_MAX));
    int rc;
    do
        rc = poll(&fd, 1, ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        SetSocketError(kWaitError, errno);
        throw SocketException(FLastError);
    }
    return rc > 0;
}

// ---------------------------------------------------------------------------
// TConnector

TConnector::TConnector(TCRVioTcp* Vio) : FVio(Vio)
{
    FCancelFd = eventfd(0, EFD_CLOEXEC);
    if (FCancelFd < 0)
        RaiseLastOSError(ErrnoToOSError(errno));
    FThread = std::thread([this] { Execute(); });
}

TConnector::~TConnector()
{
    std::uint64_t one = 1;
    ssize_t w = write(FCancelFd, &one, sizeof one);
    (void)w;
    FThread.join();
    close(FCancelFd);
}

void TConnector::Execute()
{
    bool result = false;
    try {
        result = FVio->ConnectSteps(FCancelFd);
    } catch (...) {
        // Nothing in the steps raises; a failure stays in LastError.
    }
    std::lock_guard<std::mutex> lock(FLock);
    FResult = result;
    FFinished = true;
    FDone.notify_all();
}

bool TConnector::Wait(Cardinal Timeout)
{
    std::unique_lock<std::mutex> lock(FLock);
    return !FDone.wait_for(lock, std::chrono::milliseconds(Timeout), [this] { return FFinished; });
}
