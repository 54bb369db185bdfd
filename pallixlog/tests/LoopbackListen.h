// A listening socket on the loopback address for tests that play an
// endpoint which accepts and then does (or does not do) what the test
// wants.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace peertest {

// Listens on 127.0.0.1 at a free port, whose number goes to port (left as
// it is when none could be had; the socket may then be open). Flags go to
// socket() with SOCK_STREAM and SOCK_CLOEXEC, SOCK_NONBLOCK for example.
inline int ListenOnLoopback(int& port, int flags = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 16) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    return fd;
}

} // namespace peertest
