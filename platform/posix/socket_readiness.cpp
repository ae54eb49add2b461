/*
 * Waits with select() until a socket has input or an exceptional condition, an optional second
 * descriptor is readable, or the time runs out, and reports the outcome as bits.
 */
#include <errno.h>

// ---------------------------------------------------------------- socket readiness
#include "platform/socket_readiness.h"

namespace plat {

// select() is cheap here and level-triggered: nothing to keep.
struct SocketReadiness::Impl {};

SocketReadiness::SocketReadiness() : impl_(nullptr) {}
SocketReadiness::~SocketReadiness() = default;

// Returns -1 on failure, 0 on time-out, otherwise kReady, kWoken or both. A negative time-out
// waits without limit.
int SocketReadiness::Wait(SocketFd socket, SocketFd wake, int timeoutMs) {
    if (socket < 0 || !FdFitsSet(socket)) return -1;
    fd_set readSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&exceptSet);
    FD_SET(socket, &readSet);
    FD_SET(socket, &exceptSet);
    int nfds = socket + 1;
    if (wake >= 0 && FdFitsSet(wake)) {
        FD_SET(wake, &readSet);
        if (wake >= nfds) nfds = wake + 1;
    } else {
        // Marked unused, so that FD_ISSET below never sees a descriptor outside the set.
        wake = -1;
    }
    // 1500 ms becomes 1 s and 500000 µs.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = select(nfds, &readSet, nullptr, &exceptSet, timeoutMs < 0 ? nullptr : &limit);
    if (ready <= 0) return ready < 0 ? -1 : 0;
    int result = 0;
    if (FD_ISSET(socket, &readSet) || FD_ISSET(socket, &exceptSet)) result |= kReady;
    if (wake >= 0 && FD_ISSET(wake, &readSet)) result |= kWoken;
    return result;
}

void SocketReadiness::Received() {}

}  // namespace plat
