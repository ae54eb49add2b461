#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <new>

// ---------------------------------------------------------------- socket readiness
#include "platform/socket_readiness.h"

namespace plat {

struct SocketReadiness::Impl {
    WSAEVENT socketEvent = WSA_INVALID_EVENT;
    WSAEVENT wakeEvent = WSA_INVALID_EVENT;
    // The sockets whose events are selected into the two events.
    SOCKET socket = INVALID_SOCKET;
    SOCKET wake = INVALID_SOCKET;
    bool attachFailed = false;
    // Readiness reported and no receive since: Windows would not signal it again.
    bool reported = false;

    static bool Select(WSAEVENT* event, SOCKET* attached, SOCKET s, long what) {
        if (*attached == s) return true;
        // Auto-reset: the wait that ends takes the signal, so no reset call
        // is needed (under Wine one more server round trip per wait).
        if (*event == WSA_INVALID_EVENT) {
            HANDLE created = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (created) *event = created;
        }
        if (*event == WSA_INVALID_EVENT || WSAEventSelect(s, *event, what) != 0) return false;
        *attached = s;
        return true;
    }

    // The plain select() of both, when the events cannot be had.
    static int SelectBoth(SOCKET s, SOCKET wake, int timeoutMs) {
        fd_set readSet;
        fd_set exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&exceptSet);
        FD_SET(s, &readSet);
        FD_SET(s, &exceptSet);
        if (wake != INVALID_SOCKET) FD_SET(wake, &readSet);
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int ready = select(0, &readSet, nullptr, &exceptSet, timeoutMs < 0 ? nullptr : &limit);
        if (ready <= 0) return ready < 0 ? -1 : 0;
        int result = 0;
        if (FD_ISSET(s, &readSet) || FD_ISSET(s, &exceptSet)) result |= kReady;
        if (wake != INVALID_SOCKET && FD_ISSET(wake, &readSet)) result |= kWoken;
        return result;
    }
};

SocketReadiness::SocketReadiness() : impl_(new (std::nothrow) Impl) {}

SocketReadiness::~SocketReadiness() {
    if (!impl_) return;
    // A socket still selected into an event keeps its own reference to it.
    if (impl_->socketEvent != WSA_INVALID_EVENT) CloseHandle(impl_->socketEvent);
    if (impl_->wakeEvent != WSA_INVALID_EVENT) CloseHandle(impl_->wakeEvent);
    delete impl_;
}

int SocketReadiness::Wait(SocketFd socket, SocketFd wake, int timeoutMs) {
    if (socket < 0) return -1;
    const SOCKET s = static_cast<SOCKET>(socket);
    const SOCKET w = wake >= 0 ? static_cast<SOCKET>(wake) : INVALID_SOCKET;
    Impl* d = impl_;
    if (!d || d->attachFailed) return Impl::SelectBoth(s, w, timeoutMs);
    if (d->reported) return kReady;
    if (!Impl::Select(&d->socketEvent, &d->socket, s, FD_READ | FD_CLOSE | FD_OOB) ||
        (w != INVALID_SOCKET && !Impl::Select(&d->wakeEvent, &d->wake, w, FD_READ))) {
        d->attachFailed = true;
        return Impl::SelectBoth(s, w, timeoutMs);
    }
    HANDLE events[2] = {d->socketEvent, d->wakeEvent};
    const DWORD count = w != INVALID_SOCKET ? 2 : 1;
    const DWORD woke = WaitForMultipleObjects(count, events, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (woke == WAIT_OBJECT_0 + 1) return kWoken;  // the reader is being stopped
    if (woke != WAIT_OBJECT_0 && woke != WAIT_TIMEOUT) return -1;
    // The wait took the signal; the receive that follows re-enables it, so
    // bytes still there or arriving later signal again. (The event record is
    // never fetched: WSAEnumNetworkEvents costs three Wine server round
    // trips.) After a time-out the socket is reported ready as well: should
    // a signal ever be missed, the receive finds the bytes within one wait
    // instead of never; otherwise it just finds nothing.
    d->reported = true;
    return kReady;
}

void SocketReadiness::Received() {
    if (impl_) impl_->reported = false;
}

}  // namespace plat
