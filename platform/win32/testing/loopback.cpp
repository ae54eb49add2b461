// The loopback listener of tests and host tools on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include "platform/net.h"

namespace plat {

SocketFd SocketListenLoopback(uint16_t port, uint16_t* boundPort) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        closesocket(s);
        return -1;
    }
    if (boundPort) *boundPort = ntohs(sa.sin_port);
    return static_cast<SocketFd>(s);
}

SocketFd SocketAccept(SocketFd listener) {
    SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<SocketFd>(s);
}

}  // namespace plat
