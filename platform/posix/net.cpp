// Stream sockets and the reader's wake socket on POSIX.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.h"

namespace plat {

// ---------------------------------------------------------------- sockets

bool SocketLibraryStart() {
    // A peer that closes a socket must not kill the host with SIGPIPE.
    static bool once = [] {
        // The static initializer runs this once per process, even with concurrent callers; later
        // calls leave the signal's disposition alone.
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
    return true;
}

// Nothing is released here, and SIGPIPE stays ignored after the stop.
void SocketLibraryStop() {}

// Takes the first IPv4 result and stores it in network byte order, the form SocketConnect expects.
// On failure *addr keeps its old value.
bool ResolveHostIPv4(const char* host, uint32_t* addr) {
    addrinfo hints{};
    // Restricting the family to AF_INET is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
    *addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return true;
}

SocketFd SocketCreateTcp() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void SocketClose(SocketFd fd) { close(fd); }

// Ends both directions but keeps the descriptor allocated, so SocketClose is still needed.
void SocketShutdown(SocketFd fd) { shutdown(fd, SHUT_RDWR); }

void SocketSetNonBlocking(SocketFd fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void SocketSetNoDelay(SocketFd fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

// addr is in network byte order, port in host order. On a non-blocking socket the usual result is
// kConnectPending; once the socket turns writable, SocketPendingError gives the outcome.
int SocketConnect(SocketFd fd, uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return kConnectDone;
    return (errno == EINPROGRESS || errno == EWOULDBLOCK) ? kConnectPending : kConnectFailed;
}

// The return value only says whether the query worked; the connection's result is in *error, where
// 0 means no error. Reading SO_ERROR also clears it.
bool SocketPendingError(SocketFd fd, int* error) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return false;
    *error = value;
    return true;
}

// select overwrites the sets with the ready descriptors, and Linux also updates tv, so callers
// must refill them before each call. nfds is the highest descriptor plus one.
int SocketSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
    return select(nfds, r, w, e, tv);
}

// May accept fewer bytes than length; the caller has to send the rest.
int SocketSend(SocketFd fd, const void* data, int length) {
    ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

// For a non-zero length, 0 means the peer finished sending, while -1 leaves the reason in errno.
int SocketRecv(SocketFd fd, void* buffer, int length) {
    ssize_t n = recv(fd, buffer, static_cast<size_t>(length), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

// Ask right after the failed call, since another library call may overwrite errno.
bool SocketLastErrorWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
int SocketLastError() { return errno; }

// Check this before FdSetAdd: FD_SET with a descriptor outside 0 to FD_SETSIZE - 1 writes outside
// the set.
bool FdFitsSet(SocketFd fd) { return fd >= 0 && fd < FD_SETSIZE; }
void FdSetAdd(SocketFd fd, fd_set* set) { FD_SET(fd, set); }
bool FdSetHas(SocketFd fd, fd_set* set) { return FD_ISSET(fd, set) != 0; }

}  // namespace plat

// ---------------------------------------------------------------- reader wake

namespace plat {

// Builds a UDP socket connected to itself, so one descriptor both sends the wake-up and becomes
// readable in select.
SocketFd SocketWakeCreate() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    // The order matters: bind with port 0 lets the kernel choose a port, getsockname reads it back
    // into sa, and connect then aims the socket at its own address.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool SocketWakeSignal(SocketFd wake) {
    const char byte = 0;
    return wake >= 0 && send(wake, &byte, 1, MSG_NOSIGNAL) == 1;
}

// Each recv takes one datagram, so the loop runs until the queue is empty; otherwise old signals
// would keep the socket readable.
void SocketWakeDrain(SocketFd wake) {
    char bytes[64];
    while (wake >= 0 && recv(wake, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
}

void FdSetRemove(SocketFd fd, fd_set* set) { FD_CLR(fd, set); }

bool SocketLastErrorInterrupted() { return errno == EINTR; }

}  // namespace plat
