// The readiness wait of a receiving thread: until a socket has something for
// a receive, or its wake socket (SocketWakeCreate) has been signalled.
#pragma once

#include "platform/net.h"

namespace plat {

// What SocketSelect with the socket and the wake socket in the read set and
// the socket in the exception set reports, at a lower price where select()
// is dear. On Windows it waits on events that the two sockets signal
// (WSAEventSelect, set up on the first wait): under Wine one select() costs
// several Wine server round trips (a poll request, an asynchronous wait and
// its result), this wait one. POSIX: select().
//
// Windows signals a socket's readiness once per receive, so the receiving
// code calls Received() after each receive; until then a readiness already
// reported stands and the next Wait returns at once. On Windows a wait that
// runs out reports the socket ready too, so that a signal that never came
// costs one wait, not the connection: the receive then finds what is there,
// often nothing. One thread waits at a time; the sockets stay non-blocking.
class SocketReadiness {
public:
    static constexpr int kReady = 1;  // data, end of stream, an error or urgent data
    static constexpr int kWoken = 2;  // the wake socket was signalled

    SocketReadiness();
    ~SocketReadiness();
    SocketReadiness(const SocketReadiness&) = delete;
    SocketReadiness& operator=(const SocketReadiness&) = delete;

    // kReady and/or kWoken; 0 after the time-out (POSIX; a negative
    // time-out waits without limit); -1 when the wait fails. wake may be -1.
    int Wait(SocketFd socket, SocketFd wake, int timeoutMs);
    void Received();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace plat
