// WinSock error numbers and the counted start/stop over BSD sockets.
#include "windows/net/WinSock.h"

#include "rtl/SysServices.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>

namespace {

std::atomic<Integer> g_startups{0};
std::atomic<Integer> g_cleanups{0};

struct WinSockText {
    Cardinal code;
    const Char* text;
};

const WinSockText kWinSockTexts[] = {
    {WSAEINTR, u"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEBADF, u"The file handle supplied is not valid."},
    {WSAEACCES, u"An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, u"The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, u"An invalid argument was supplied."},
    {WSAEMFILE, u"Too many open sockets."},
    {WSAEWOULDBLOCK, u"A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, u"A blocking operation is currently executing."},
    {WSAEALREADY, u"An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {WSAENOTSOCK, u"An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, u"A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE, u"A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {WSAEPROTOTYPE, u"A protocol was specified in the socket function call that does not support the semantics of the socket type requested."},
    {WSAENOPROTOOPT, u"An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {WSAEPROTONOSUPPORT, u"The requested protocol has not been configured into the system, or no implementation for it exists."},
    {WSAEOPNOTSUPP, u"The attempted operation is not supported for the type of object referenced."},
    {WSAEAFNOSUPPORT, u"An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, u"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, u"The requested address is not valid in its context."},
    {WSAENETDOWN, u"A socket operation encountered a dead network."},
    {WSAENETUNREACH, u"A socket operation was attempted to an unreachable network."},
    {WSAENETRESET, u"The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
    {WSAECONNABORTED, u"An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, u"An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, u"An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {WSAEISCONN, u"A connect request was made on an already connected socket."},
    {WSAENOTCONN, u"A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {WSAESHUTDOWN, u"A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {WSAETIMEDOUT, u"A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {WSAECONNREFUSED, u"No connection could be made because the target machine actively refused it."},
    {WSAEHOSTUNREACH, u"A socket operation was attempted to an unreachable host."},
    {WSANOTINITIALISED, u"Either the application has not called WSAStartup, or WSAStartup failed."},
    {WSAHOST_NOT_FOUND, u"No such host is known."},
};

} // namespace

Cardinal WSAErrorFromErrno(int err, bool blocking)
{
    switch (err) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case EAGAIN: return blocking ? Cardinal(WSAETIMEDOUT) : Cardinal(WSAEWOULDBLOCK);
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return ErrnoToOSError(err);
    }
}

Cardinal WSASetLastErrorFromErrno(int handle)
{
    const int err = errno;
    bool blocking = true;
    if (handle >= 0) {
        const int flags = ::fcntl(handle, F_GETFL);
        blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    }
    const Cardinal code = WSAErrorFromErrno(err, blocking);
    SetLastError(code);
    return code;
}

Cardinal WSAGetLastError() { return GetLastError(); }

void WSASetLastError(Cardinal code) { SetLastError(code); }

String WinSockErrorMessage(Cardinal code)
{
    for (const WinSockText& t : kWinSockTexts)
        if (t.code == code) return t.text;
    return SysErrorMessage(code);
}

int WSAStartup(Word version)
{
    // Only 2.2 exists for the callers; anything else is their mistake.
    if (version != 0x0202) return static_cast<int>(WSAEINVAL);
    ++g_startups;
    return 0;
}

int WSACleanup()
{
    ++g_cleanups;
    return 0;
}

Integer WSAStartupCalls() { return g_startups.load(); }
Integer WSACleanupCalls() { return g_cleanups.load(); }
