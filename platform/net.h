// Stream sockets in the shape of the BSD/Winsock API. Descriptor sets are the
// system's own fd_set, so select() contracts carry over unchanged.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/select.h>
#include <sys/time.h>
#endif

namespace plat {

// Socket descriptors are kept in 32-bit signed fields (-1 = none), as the
// transport's owner stores them.
using SocketFd = int32_t;

// Winsock must be started before use (version 1.0 is requested); on POSIX
// these succeed and do nothing. Each successful start needs one stop.
bool SocketLibraryStart();
void SocketLibraryStop();

// Resolves a host name to an IPv4 address in network byte order.
bool ResolveHostIPv4(const char* host, uint32_t* addrNetworkOrder);

SocketFd SocketCreateTcp();          // -1 on failure
void SocketClose(SocketFd fd);
// Ends both directions; a thread blocked on the socket wakes up.
void SocketShutdown(SocketFd fd);
void SocketSetNonBlocking(SocketFd fd, bool on);
void SocketSetNoDelay(SocketFd fd, bool on);

// Connect results.
constexpr int kConnectDone = 0;
constexpr int kConnectPending = 1;   // would block / in progress
constexpr int kConnectFailed = -1;
int SocketConnect(SocketFd fd, uint32_t addrNetworkOrder, uint16_t port);

// The pending error of the socket (SO_ERROR); false when the query fails.
bool SocketPendingError(SocketFd fd, int* error);

// select() with the system's descriptor sets; any set may be null, a null
// time-out waits without limit.
int SocketSelect(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, timeval* timeout);

// One send / receive call. Results as the system gives them: count, 0 for an
// orderly close (receive), -1 on error.
int SocketSend(SocketFd fd, const void* data, int length);
int SocketRecv(SocketFd fd, void* buffer, int length);

// True when the last failed call on this thread would have blocked.
bool SocketLastErrorWouldBlock();
int SocketLastError();

// Adds / tests a descriptor in a set without the casts the two systems need.
// False when the descriptor cannot be put into an fd_set (POSIX sets are
// bitmaps of FD_SETSIZE bits; Windows sets hold handles of any value).
bool FdFitsSet(SocketFd fd);
void FdSetAdd(SocketFd fd, fd_set* set);
bool FdSetHas(SocketFd fd, fd_set* set);

// Loopback helpers for tests and host tools.
SocketFd SocketListenLoopback(uint16_t port, uint16_t* boundPort);  // port 0 = any free port
SocketFd SocketAccept(SocketFd listener);

}  // namespace plat

// ---------------------------------------------------------------- reader wake
namespace plat {

// A datagram socket connected to itself on the loopback interface. A byte
// sent to it with SocketWakeSignal makes it readable, so a thread waiting in
// SocketSelect with it in the read set can be woken from another thread
// without a time-out. Closed with SocketClose; -1 on failure.
SocketFd SocketWakeCreate();
bool SocketWakeSignal(SocketFd wake);

// Whether a stream of replies comes in sooner when one thread receives them
// while another sends the next requests. On Windows each socket call is
// dear (under Wine a round trip or two to the Wine server), and two threads
// overlap them; on POSIX a socket call is a plain system call, and the
// thread that sends receiving too spares a wake-up per reply.
#if defined(_WIN32)
constexpr bool kReceiveBesideSending = true;
#else
constexpr bool kReceiveBesideSending = false;
#endif
// Takes every signal sent so far (the wake socket is non-blocking), so that
// the next wait sleeps until the next signal.
void SocketWakeDrain(SocketFd wake);

// Removes a descriptor from a set (the counterpart of FdSetAdd).
void FdSetRemove(SocketFd fd, fd_set* set);

// True when the last failed call on this thread was interrupted by a signal
// (worth repeating rather than a failure of the socket).
bool SocketLastErrorInterrupted();

}  // namespace plat
