// Sockets, name resolution and the MX look-up over the system's BSD sockets
// and resolver. WinSock numbers (families, errors) are what the rest of the
// logger sees; the conversion to the local ones happens here.
#include "pallixlog/ESocket.h"
#include "pallixlog/ESender.h"

#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/Waits.h"
#include "windows/net/DnsApi.h"

#include <arpa/inet.h>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Changed without a lock, as the sockets are used on one send thread.
std::atomic<Integer> g_winSockUses{0};

int LocalFamily(Cardinal family)
{
    if (family == WS_AF_INET6) return AF_INET6;
    if (family == WS_AF_INET) return AF_INET;
    return static_cast<int>(family);
}

int Fd(TSocketHandle h) { return static_cast<int>(h); }

// Fails a call on a closed socket the way WinSock does.
bool RequireOpen(TSocketHandle h)
{
    if (h != INVALID_SOCKET) return true;
    WSASetLastError(WSAENOTSOCK);
    return false;
}

// Address of either family in the stored form's length.
bool ReadAddress(int (*call)(int, sockaddr*, socklen_t*), TSocketHandle h, sockaddr_in6& address, Integer& length)
{
    if (!RequireOpen(h)) return false;
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (call(Fd(h), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        WSASetLastErrorFromErrno(Fd(h));
        return false;
    }
    std::memset(&address, 0, sizeof address);
    if (storage.ss_family == AF_INET6) {
        std::memcpy(&address, &storage, sizeof(sockaddr_in6));
        length = 28;
    } else {
        std::memcpy(&address, &storage, sizeof(sockaddr_in));
        length = 16;
    }
    return true;
}

Cardinal PortOf(const sockaddr_in6& address)
{
    if (address.sin6_family == AF_INET6) return ntohs(address.sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The socket's own time-out for a direction (SO_RCVTIMEO, SO_SNDTIMEO);
// zero when it has none.
std::chrono::microseconds SocketTimeout(int fd, int option)
{
    timeval configured{};
    socklen_t size = sizeof configured;
    if (::getsockopt(fd, SOL_SOCKET, option, &configured, &size) != 0) return std::chrono::microseconds(0);
    return std::chrono::seconds(configured.tv_sec) + std::chrono::microseconds(configured.tv_usec);
}

void SetSocketTimeout(int fd, int option, std::chrono::microseconds timeout)
{
    const timeval t{static_cast<time_t>(timeout.count() / 1000000), static_cast<suseconds_t>(timeout.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t);
}

// Makes a socket call that a signal may interrupt (EINTR) again, for the
// time that is left of the socket's time-out for that direction: made
// again as it is, the call would wait its whole time-out anew after each
// interruption. Time-out over: EAGAIN, as the call itself reports it.
// Puts a socket's time-out back after a call, keeping the call's errno.
void PutSocketTimeoutBack(int fd, int option, std::chrono::microseconds timeout)
{
    const int saved = errno;
    SetSocketTimeout(fd, option, timeout);
    errno = saved;
}

template <class TCall>
ssize_t CallAgainOnSignal(int fd, int option, TCall call)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    ssize_t r = call();
    if (r >= 0 || errno != EINTR) return r;
    const std::chrono::microseconds limit = SocketTimeout(fd, option);
    while (r < 0 && errno == EINTR) {
        if (limit.count() > 0) {
            const auto left = limit - std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            if (left.count() <= 0) {
                errno = EAGAIN;
                break;
            }
            SetSocketTimeout(fd, option, left);
        }
        r = call();
    }
    if (limit.count() > 0) PutSocketTimeoutBack(fd, option, limit);
    return r;
}

// Whether a socket call ended because its time-out ran out: EAGAIN for
// reads and writes, EINPROGRESS for a connect (which goes on).
bool CallTimedOut(ssize_t result) { return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS); }

// A socket call of a thread with a send deadline (see TSendDeadline) waits
// at most the socket's time-out for its direction and what is left of the
// deadline, in looks of a TBoundedWait: the socket's time-out is a look's
// length for each call and is put back afterwards. The call is made again
// after each look that ran out. Deadline passed: EAGAIN at once, as a
// time-out; bound cut: EINTR, as a cancelled call.
template <class TCall>
ssize_t CallWithinSendDeadline(int fd, int option, TCall call)
{
    if (!HasSendDeadline()) return call();
    const std::chrono::microseconds configured = SocketTimeout(fd, option);
    TBoundedWait wait(static_cast<Cardinal>((configured.count() + 999) / 1000));
    ssize_t r = -1;
    errno = EAGAIN;
    for (Cardinal look; (look = wait.NextLook()) != 0;) {
        SetSocketTimeout(fd, option, std::chrono::milliseconds(look));
        r = call();
        if (!CallTimedOut(r)) break;
    }
    if (CallTimedOut(r) && wait.WasCut()) {
        r = -1;
        errno = EINTR;
    }
    PutSocketTimeoutBack(fd, option, configured);
    return r;
}

// A socket call bounded by the socket's time-out and the thread's send
// deadline, made again after a signal for the time that is left.
template <class TCall>
ssize_t CallForTheTimeLeft(int fd, int option, TCall call)
{
    return CallWithinSendDeadline(fd, option, [&] { return CallAgainOnSignal(fd, option, call); });
}

// A blocking connect that a signal interrupted, or whose time-out ran out,
// goes on in the background (made again it would only answer EALREADY):
// waits for its end, for the socket's send time-out, and answers as
// connect would (EINPROGRESS when the time ran out).
int FinishPendingConnect(int fd)
{
    const std::chrono::microseconds limit = SocketTimeout(fd, SO_SNDTIMEO);
    int wait = -1;
    if (limit.count() > 0) wait = static_cast<int>((limit.count() + 999) / 1000);
    pollfd p{fd, POLLOUT, 0};
    const int ready = PollForTheTimeLeft(&p, 1, wait);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = EINPROGRESS;
        return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

UInt64 BoundedWaitMilliseconds()
{
    return static_cast<UInt64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

} // namespace

// --- waits for an endpoint ------------------------------------------------------------

TBoundedWait::TBoundedWait(Cardinal timeout) : FTimeout(timeout), FStarted(BoundedWaitMilliseconds()) {}

Cardinal TBoundedWait::NextLook()
{
    // Longer looks would delay a stop; shorter ones would only cost calls.
    constexpr Cardinal kLook = 100;
    if (SendDeadlineCut()) {
        FCut = true;
        return 0;
    }
    if (SendDeadlinePassed()) return 0;
    Cardinal left = HasSendDeadline() ? BoundBySendDeadline(0) : kLook;
    if (FTimeout != 0) {
        const UInt64 spent = BoundedWaitMilliseconds() - FStarted;
        if (spent >= FTimeout) return 0;
        left = std::min(left, static_cast<Cardinal>(FTimeout - spent));
    }
    return std::min(left, kLook);
}

int PollWithinSendDeadline(pollfd* fds, nfds_t count, Cardinal timeout)
{
    if (timeout == 0) return PollForTheTimeLeft(fds, count, 0);
    if (!HasSendDeadline()) return PollForTheTimeLeft(fds, count, static_cast<int>(std::min<Cardinal>(timeout, 0x7FFFFFFF)));
    TBoundedWait wait(timeout);
    for (Cardinal look; (look = wait.NextLook()) != 0;)
        if (const int ready = PollForTheTimeLeft(fds, count, static_cast<int>(look)); ready != 0) return ready;
    if (!wait.WasCut()) return 0;
    errno = EINTR;
    return -1;
}

// --- errors ---------------------------------------------------------------------

EPallixWinSockError::EPallixWinSockError(Cardinal code, const String& description, const String& message)
    : Exception(message.empty() ? WinSockErrorMessage(code) : message), FErrorCode(code), FDescription(description)
{
}

EPallixWinSockError::EPallixWinSockError(const String& message) : Exception(message) {}

// --- the sockets interface ----------------------------------------------------------

bool StartWinSock()
{
    if (g_winSockUses.load() > 0) {
        ++g_winSockUses;
        return true;
    }
    if (WSAStartup(0x0202) != 0) {
        g_winSockUses = 0;
        return false;
    }
    g_winSockUses = 1;
    return true;
}

void StopWinSock()
{
    if (--g_winSockUses == 0) WSACleanup();
}

Integer WinSockUseCount() { return g_winSockUses.load(); }

Cardinal ResolveIPv4(const String& host, Cardinal port, bool tcp)
{
    if (host.empty()) return 0;
    const UTF8String ansi = StringToUTF8(host);
    const in_addr_t numeric = inet_addr(ansi.c_str());
    if (numeric != INADDR_NONE) return numeric;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    Cardinal result = INADDR_NONE;
    if (getaddrinfo(ansi.c_str(), service.c_str(), &hints, &list) == 0 && list != nullptr) {
        result = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(list);
    }
    // The platform's older host look-up asks the same resolver, so a name
    // this one cannot resolve is not tried again.
    return result;
}

std::array<Byte, 16> ResolveIPv6(const String& host, Cardinal)
{
    std::array<Byte, 16> result{};
    in6_addr a{};
    if (inet_pton(AF_INET6, StringToUTF8(host).c_str(), &a) == 1) std::memcpy(result.data(), &a, 16);
    return result;
}

String GetLocalHostName()
{
    char buffer[4096] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return String();
    return UTF8ToString(buffer);
}

String AddressToText(const sockaddr_in6& address, Integer length)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (length == 28 && address.sin6_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text) == nullptr) return String();
    } else if (length == 16 && address.sin6_family == AF_INET) {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
        if (inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text) == nullptr) return String();
    } else {
        return String();
    }
    return UTF8ToString(text);
}

String DNSErrorMessage(Integer status)
{
    static const struct {
        Integer status;
        const Char* text;
    } kTexts[] = {
        {1, u"DNS_RCODE_FORMAT_ERROR"}, {2, u"DNS_RCODE_SERVER_FAILURE"}, {3, u"DNS_RCODE_NAME_ERROR"},
        {4, u"DNS_RCODE_NOTIMPL"},      {5, u"DNS_RCODE_REFUSED"},        {6, u"DNS_RCODE_YXDOMAIN"},
        {7, u"DNS_RCODE_YXRRSET"},      {8, u"DNS_RCODE_NXRRSET"},        {9, u"DNS_RCODE_NOTAUTH"},
        {10, u"DNS_RCODE_NOTZONE"},     {16, u"DNS_RCODE_BADVERS"},       {17, u"DNS_RCODE_BADKEY"},
        {18, u"DNS_RCODE_BADTIME"},
    };
    for (const auto& t : kTexts)
        if (t.status == status) return t.text;
    return u"DNS error #" + IntToStr(status);
}

String ChooseMailExchanger(const String& domain, Integer status, const DNS_RECORD* records)
{
    // No records: the domain is its own (implicit) mail exchanger.
    if (status == DNS_INFO_NO_RECORDS) return domain;
    if (status != 0) throw EDNSError(status, DNSErrorMessage(status));
    const DNS_RECORD* best = nullptr;
    for (const DNS_RECORD* r = records; r != nullptr; r = r->pNext)
        if (!r->NameExchange.empty() && (best == nullptr || r->wPreference < best->wPreference)) best = r;
    if (best == nullptr) throw EDNSError(DNS_INFO_NO_RECORDS, DNSErrorMessage(DNS_INFO_NO_RECORDS));
    return best->NameExchange;
}

String GetMailExchanger(const String& address)
{
    const std::size_t at = address.find(u'@');
    const String domain = Trim(at == String::npos ? StringView(address) : StringView(address).substr(at + 1));
    DNS_RECORD* records = nullptr;
    const Integer status = DnsQuery_W(domain, DNS_TYPE_MX, 0, nullptr, &records, nullptr);
    // The list is freed whatever the choice raises.
    std::unique_ptr<DNS_RECORD, void (*)(DNS_RECORD*)> owned(
        records, [](DNS_RECORD* list) { DnsRecordListFree(list, DnsFreeRecordList); });
    return ChooseMailExchanger(domain, status, records);
}

void ESocketStart() { StartWinSock(); }
void ESocketStop() { StopWinSock(); }

// --- sockets ---------------------------------------------------------------------------

TCustomAsyncSocket::TCustomAsyncSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout,
                                       Cardinal connectTimeout, Cardinal protocol, Cardinal type, Cardinal family,
                                       Cardinal port)
{
    Init(address, recvTimeout, sendTimeout, connectTimeout, protocol, type, family, port);
}

TCustomAsyncSocket::TCustomAsyncSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout,
                                       Cardinal connectTimeout, TNetworkProtocol protocol, Cardinal port)
{
    switch (protocol) {
    case npTCP4: Init(address, recvTimeout, sendTimeout, connectTimeout, 6, 1, 2, port); break;
    case npTCP6: Init(address, recvTimeout, sendTimeout, connectTimeout, 6, 1, 23, port); break;
    case npUDP4: Init(address, recvTimeout, sendTimeout, connectTimeout, 17, 2, 2, port); break;
    case npUDP6: Init(address, recvTimeout, sendTimeout, connectTimeout, 17, 2, 23, port); break;
    default: assert(!"unknown network protocol"); Init(address, recvTimeout, sendTimeout, connectTimeout, 6, 1, 2, port);
    }
}

void TCustomAsyncSocket::Init(const String& address, Cardinal recvTimeout, Cardinal sendTimeout,
                              Cardinal connectTimeout, Cardinal protocol, Cardinal type, Cardinal family,
                              Cardinal port)
{
    assert(port <= 0xFFFF);
    StartWinSock();
    FHandle = INVALID_SOCKET;
    FHost = address;
    FPort = port;
    FFamily = family;
    FType = type;
    FProtocol = protocol;
    FRecvTimeout = recvTimeout;
    FSendTimeout = sendTimeout;
    FConnectTimeout = connectTimeout;
    std::memset(&FSockAddr, 0, sizeof FSockAddr);
    if (family == WS_AF_INET6) {
        FSockAddrLen = 28;
        FSockAddr.sin6_family = AF_INET6;
        FSockAddr.sin6_port = htons(static_cast<uint16_t>(port));
        const std::array<Byte, 16> a = ResolveIPv6(address, port);
        std::memcpy(&FSockAddr.sin6_addr, a.data(), 16);
    } else {
        FSockAddrLen = 16;
        sockaddr_in& a4 = SockAddr4();
        a4.sin_family = static_cast<sa_family_t>(LocalFamily(family));
        a4.sin_port = htons(static_cast<uint16_t>(port));
        a4.sin_addr.s_addr = ResolveIPv4(address, port, protocol == WS_IPPROTO_TCP);
    }
}

TCustomAsyncSocket::~TCustomAsyncSocket()
{
    if (FHandle != INVALID_SOCKET) TCustomAsyncSocket::Close();
    StopWinSock();
}

bool TCustomAsyncSocket::Bind()
{
    if (FHandle == INVALID_SOCKET) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    if (::bind(Fd(FHandle), reinterpret_cast<const sockaddr*>(&FSockAddr), static_cast<socklen_t>(FSockAddrLen)) !=
        0) {
        WSASetLastErrorFromErrno(Fd(FHandle));
        return false;
    }
    return true;
}

bool TCustomAsyncSocket::Connect()
{
    assert(!FHost.empty() && "connecting without a host");
    if (!RequireOpen(FHandle)) return false;
    // The connect waits as long as the send time-out (or the thread's
    // send deadline) allows. Under a deadline that wait is made of looks:
    // the first starts the connect, the later ones wait for it to end.
    bool started = false;
    const auto r = static_cast<int>(CallWithinSendDeadline(Fd(FHandle), SO_SNDTIMEO, [&]() -> ssize_t {
        if (started) return FinishPendingConnect(Fd(FHandle));
        started = true;
        const int c = ::connect(Fd(FHandle), reinterpret_cast<const sockaddr*>(&FSockAddr),
                                static_cast<socklen_t>(FSockAddrLen));
        return c != 0 && errno == EINTR ? FinishPendingConnect(Fd(FHandle)) : c;
    }));
    if (r != 0) {
        WSASetLastErrorFromErrno(Fd(FHandle));
        return false;
    }
    return true;
}

bool TCustomAsyncSocket::SetSocketMode()
{
    // Window-message notifications do not exist here: nothing to cancel.
    assert(FHandle != INVALID_SOCKET);
    return true;
}

bool TCustomAsyncSocket::Accept(TCustomAsyncSocket& target)
{
    assert(target.FHandle == INVALID_SOCKET && "accepting into an open socket");
    if (!RequireOpen(FHandle)) return false;
    int fd;
    do {
        fd = ::accept4(Fd(FHandle), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        WSASetLastErrorFromErrno(Fd(FHandle));
        return false;
    }
    target.SetHandle(static_cast<TSocketHandle>(fd));
    return true;
}

bool TCustomAsyncSocket::Listen(Integer backlog)
{
    if (!RequireOpen(FHandle)) return false;
    if (::listen(Fd(FHandle), backlog) != 0) {
        WSASetLastErrorFromErrno(Fd(FHandle));
        return false;
    }
    return true;
}

bool TCustomAsyncSocket::GetPeerName(sockaddr_in6& address, Integer& length)
{
    return ReadAddress(::getpeername, FHandle, address, length);
}

bool TCustomAsyncSocket::GetSockName(sockaddr_in6& address, Integer& length)
{
    return ReadAddress(::getsockname, FHandle, address, length);
}

bool TCustomAsyncSocket::GetRemoteAddress(String& address, Cardinal& port)
{
    sockaddr_in6 a{};
    Integer len = 0;
    if (!GetPeerName(a, len)) return false;
    address = AddressToText(a, len);
    port = PortOf(a);
    return true;
}

bool TCustomAsyncSocket::GetLocalAddress(String& address, Cardinal& port)
{
    sockaddr_in6 a{};
    Integer len = 0;
    if (!GetSockName(a, len)) return false;
    address = AddressToText(a, len);
    port = PortOf(a);
    return true;
}

Integer TCustomAsyncSocket::Recv(void* buffer, Integer length)
{
    if (!RequireOpen(FHandle)) return SOCKET_ERROR;
    if (length < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const ssize_t r = CallForTheTimeLeft(Fd(FHandle), SO_RCVTIMEO, [&] {
        return ::recv(Fd(FHandle), buffer, static_cast<std::size_t>(length), 0);
    });
    if (r < 0) {
        WSASetLastErrorFromErrno(Fd(FHandle));
        return SOCKET_ERROR;
    }
    return static_cast<Integer>(r);
}

Integer TCustomAsyncSocket::RecvFrom(void* buffer, Integer length, sockaddr_in6& from, Integer& fromLength)
{
    if (!RequireOpen(FHandle)) return SOCKET_ERROR;
    if (length < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    const ssize_t r = CallForTheTimeLeft(Fd(FHandle), SO_RCVTIMEO, [&] {
        len = sizeof storage;
        return ::recvfrom(Fd(FHandle), buffer, static_cast<std::size_t>(length), 0,
                          reinterpret_cast<sockaddr*>(&storage), &len);
    });
    if (r < 0) {
        WSASetLastErrorFromErrno(Fd(FHandle));
        return SOCKET_ERROR;
    }
    std::memset(&from, 0, sizeof from);
    std::memcpy(&from, &storage, std::min<std::size_t>(len, sizeof from));
    fromLength = storage.ss_family == AF_INET6 ? 28 : 16;
    return static_cast<Integer>(r);
}

Integer TCustomAsyncSocket::Send(const void* buffer, Integer length)
{
    if (!RequireOpen(FHandle)) return SOCKET_ERROR;
    if (length < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // A peer that has gone must fail the call, not signal the process.
    const ssize_t r = CallForTheTimeLeft(Fd(FHandle), SO_SNDTIMEO, [&] {
        return ::send(Fd(FHandle), buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    });
    if (r < 0) {
        WSASetLastErrorFromErrno(Fd(FHandle));
        return SOCKET_ERROR;
    }
    return static_cast<Integer>(r);
}

Integer TCustomAsyncSocket::SendTo(const void* buffer, Integer length, const sockaddr_in6& to, Integer toLength)
{
    if (!RequireOpen(FHandle)) return SOCKET_ERROR;
    if (length < 0 || (toLength != 16 && toLength != 28)) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const ssize_t r = CallForTheTimeLeft(Fd(FHandle), SO_SNDTIMEO, [&] {
        return ::sendto(Fd(FHandle), buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to), static_cast<socklen_t>(toLength));
    });
    if (r < 0) {
        WSASetLastErrorFromErrno(Fd(FHandle));
        return SOCKET_ERROR;
    }
    return static_cast<Integer>(r);
}

bool TCustomAsyncSocket::Open()
{
    assert(FHandle == INVALID_SOCKET && "opening an open socket");
    const int fd = ::socket(LocalFamily(FFamily), static_cast<int>(FType) | SOCK_CLOEXEC, static_cast<int>(FProtocol));
    if (fd < 0) {
        WSASetLastErrorFromErrno(-1);
        return false;
    }
    FHandle = static_cast<TSocketHandle>(fd);
    return SetSocketMode();
}

void TCustomAsyncSocket::Close()
{
    assert(FHandle != INVALID_SOCKET && "closing a closed socket");
    ::close(Fd(FHandle));
    FHandle = INVALID_SOCKET;
}

void TCustomAsyncSocket::SetHandle(TSocketHandle handle)
{
    if (FHandle != INVALID_SOCKET) Close();
    FHandle = handle;
}

TSocketHandle TCustomAsyncSocket::DetachHandle()
{
    if (FHandle == INVALID_SOCKET || !SetSocketMode()) return INVALID_SOCKET;
    const TSocketHandle h = FHandle;
    FHandle = INVALID_SOCKET;
    return h;
}

bool TCustomSocket::SetSocketMode()
{
    assert(FHandle != INVALID_SOCKET);
    const int fd = Fd(FHandle);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        WSASetLastErrorFromErrno(fd);
        return false;
    }
    // 0 means no time-out on both platforms.
    const auto tv = [](Cardinal ms) {
        timeval t{};
        t.tv_sec = static_cast<time_t>(ms / 1000);
        t.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        return t;
    };
    const timeval rcv = tv(FRecvTimeout), snd = tv(FSendTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    return true;
}
