// The loopback listener of tests and host tools on POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.h"

namespace plat {

SocketFd SocketListenLoopback(uint16_t port, uint16_t* boundPort) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    // Lets a listener bind a fixed port again while connections of an earlier one linger in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    // With port 0 the system picks a free port; getsockname then overwrites sa, so boundPort
    // receives the port really in use.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        close(s);
        return -1;
    }
    if (boundPort) *boundPort = ntohs(sa.sin_port);
    return s;
}

// Accepted sockets don't inherit close-on-exec from the listener, so it is requested again here.
SocketFd SocketAccept(SocketFd listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace plat
