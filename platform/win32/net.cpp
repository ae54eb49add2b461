// Stream sockets and the reader's wake socket on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <cstring>

#include "platform/net.h"

namespace plat {

// ---------------------------------------------------------------- sockets

bool SocketLibraryStart() {
    WSADATA data;
    // The low byte is the major version and the high byte the minor, so 0x0001 asks for Winsock
    // 1.0. Winsock counts successful starts, and each needs its own SocketLibraryStop.
    return WSAStartup(0x0001, &data) == 0;
}

void SocketLibraryStop() { WSACleanup(); }

bool ResolveHostIPv4(const char* host, uint32_t* addr) {
    hostent* he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) return false;
    // The bytes stay in network order, as SocketConnect expects them. They are copied because the
    // hostent belongs to Winsock and a later lookup may overwrite it.
    std::memcpy(addr, he->h_addr_list[0], 4);
    return true;
}

SocketFd SocketCreateTcp() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? -1 : static_cast<SocketFd>(s);
}

void SocketClose(SocketFd fd) { closesocket(static_cast<SOCKET>(fd)); }

void SocketShutdown(SocketFd fd) { shutdown(static_cast<SOCKET>(fd), SD_BOTH); }

void SocketSetNonBlocking(SocketFd fd, bool on) {
    u_long value = on ? 1 : 0;
    ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &value);
}

void SocketSetNoDelay(SocketFd fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&value), sizeof value);
}

// Takes addr in network order but port in host order. A non-blocking socket normally reports
// WSAEWOULDBLOCK here, which becomes kConnectPending; the outcome can be read later with
// SocketPendingError.
int SocketConnect(SocketFd fd, uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    if (connect(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        return kConnectDone;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kConnectPending : kConnectFailed;
}

// False means the query itself failed and *error is untouched. True with *error 0 means the socket
// has no pending error. Reading SO_ERROR also clears it, so a second call does not repeat the
// value.
bool SocketPendingError(SocketFd fd, int* error) {
    int value = 0;
    int length = sizeof value;
    if (getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&value), &length) != 0)
        return false;
    *error = value;
    return true;
}

int SocketSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
    return select(nfds, r, w, e, tv);
}

int SocketSend(SocketFd fd, const void* data, int length) {
    int n = send(static_cast<SOCKET>(fd), static_cast<const char*>(data), length, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// On a stream socket 0 means that the peer has closed its side. After -1, ask for the error before
// another socket call replaces it.
int SocketRecv(SocketFd fd, void* buffer, int length) {
    int n = recv(static_cast<SOCKET>(fd), static_cast<char*>(buffer), length, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

bool SocketLastErrorWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
int SocketLastError() { return WSAGetLastError(); }

// A Windows fd_set is a list of handles, not a bitmap indexed by descriptor, so a large handle
// value is no obstacle.
bool FdFitsSet(SocketFd) { return true; }
void FdSetAdd(SocketFd fd, fd_set* set) { FD_SET(static_cast<SOCKET>(fd), set); }
bool FdSetHas(SocketFd fd, fd_set* set) { return FD_ISSET(static_cast<SOCKET>(fd), set) != 0; }

}  // namespace plat

// ---------------------------------------------------------------- reader wake

namespace plat {

// Makes a UDP socket that is connected to itself: bind with port 0 lets the system choose a
// loopback port, getsockname reads it back into sa, and connect makes that address the peer. A
// byte sent on the socket therefore arrives on the same socket and makes it readable for select.
SocketFd SocketWakeCreate() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return -1;
    u_long nonBlocking = 1;
    // Without this, SocketWakeDrain would block once the queue is empty.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        closesocket(s);
        return -1;
    }
    return static_cast<SocketFd>(s);
}

bool SocketWakeSignal(SocketFd wake) {
    const char byte = 0;
    return wake >= 0 && send(static_cast<SOCKET>(wake), &byte, 1, 0) == 1;
}

// Each recv takes one datagram, so three signals need three calls; the fourth finds nothing,
// returns an error and ends the loop.
void SocketWakeDrain(SocketFd wake) {
    char bytes[64];
    while (wake >= 0 && recv(static_cast<SOCKET>(wake), bytes, sizeof bytes, 0) > 0) {
    }
}

void FdSetRemove(SocketFd fd, fd_set* set) { FD_CLR(static_cast<SOCKET>(fd), set); }

bool SocketLastErrorInterrupted() { return WSAGetLastError() == WSAEINTR; }

}  // namespace plat
