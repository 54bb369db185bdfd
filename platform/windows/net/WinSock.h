// The parts of the Windows sockets interface that the logger's mail
// transport relies on beyond the BSD calls themselves: the WinSock error
// numbers (its error texts quote them), the mapping of errno values onto
// them, the per-thread last socket error (shared with the thread's last
// error, as on Windows) and the counted WSAStartup/WSACleanup pair. The
// socket calls proper are the system's BSD sockets, used directly.
#pragma once

#include "rtl/RtlTypes.h"

using TSocketHandle = Cardinal;
constexpr TSocketHandle INVALID_SOCKET = 0xFFFFFFFFu;
constexpr int SOCKET_ERROR = -1;
// The address family numbers of the Windows headers: texts and stored
// addresses use these, the system calls the local ones.
constexpr Cardinal WS_AF_INET = 2;
constexpr Cardinal WS_AF_INET6 = 23;
constexpr Cardinal WS_SOCK_STREAM = 1;
constexpr Cardinal WS_SOCK_DGRAM = 2;
constexpr Cardinal WS_IPPROTO_TCP = 6;
constexpr Cardinal WS_IPPROTO_UDP = 17;

enum : Cardinal {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAEOPNOTSUPP = 10045,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTUNREACH = 10065,
    WSANOTINITIALISED = 10093,
    WSAHOST_NOT_FOUND = 11001,
};

// The WinSock number for an errno value; a value without one keeps the
// runtime's own translation (see rtl/SysServices.h). EAGAIN on a blocking
// socket is a time-out, as WinSock reports it.
Cardinal WSAErrorFromErrno(int err, bool blocking);
// Sets the thread's last error from errno and returns it.
Cardinal WSASetLastErrorFromErrno(int handle);

Cardinal WSAGetLastError();
void WSASetLastError(Cardinal code);

// The text of a WinSock error number; other codes as SysErrorMessage.
String WinSockErrorMessage(Cardinal code);

// Version 2.2 is the only one asked for. Nothing needs starting on this
// platform; the calls are counted so that callers' pairing can be seen.
int WSAStartup(Word version);
int WSACleanup();
Integer WSAStartupCalls();
Integer WSACleanupCalls();
