/*
 * Implements the client side of named pipes over Unix-domain stream sockets. A path becomes a
 * socket address, PipeOpen retries the connection until a deadline while the listener is busy, and
 * the connected descriptor is then switched to blocking mode for PipeRead and PipeWrite. Callers
 * that must not block can first ask WaitReadable or PipePeekAvailable. Failures come back as -1,
 * and the descriptor belongs to the caller.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/named_pipe.h"
#include "platform/posix/device_io.h"
#include "platform/sync.h"

namespace plat {

// ---- named pipes: Unix-domain stream sockets

bool PipeAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the memset above has already put in
    // place.
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

void SetBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// 1 when readable, 0 after the time-out, -1 on failure.
int WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // A fixed deadline keeps interrupted polls from stretching the wait: after a signal 30 ms into
    // a 100 ms wait, the next poll gets 70. A negative time-out waits without limit.
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const uint64_t now = MonotonicMs();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int r = poll(&p, 1, wait);
        // poll also reports a hang-up or an error this way, so the next read may return 0 or fail.
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int PipeOpen(const char* path, int waitMs) {
    sockaddr_un address;
    if (!path || !PipeAddress(path, &address)) return -1;
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(waitMs > 0 ? waitMs : 0);
    for (;;) {
        // Non-blocking mode makes connect fail with EAGAIN on a full backlog instead of blocking
        // past the deadline. Each attempt uses a fresh socket.
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) return -1;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            SetBlocking(s);
            return s;
        }
        const int error = errno;
        close(s);
        if (error == EINTR) continue;
        // No socket, or nobody listening: a pipe that does not exist.
        if (error != EAGAIN) return -1;
        // The listener's backlog is full: every instance is busy.
        if (MonotonicMs() >= deadline) return -1;
        SleepMs(10);
    }
}

int PipePeekAvailable(int fd) {
    if (fd < 0) return -1;
    const int queued = ReadableBytes(fd);
    if (queued != 0) return queued;
    // Zero queued bytes can mean an idle pipe or a closed one; a peek tells them apart without
    // consuming data.
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;  // the server has closed its end
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// Blocks until some data arrives and may return less than length; 0 for a non-zero length means
// the peer has closed.
int PipeRead(int fd, void* buffer, int length) {
    if (fd < 0 || length < 0) return -1;
    for (;;) {
        const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

int PipeWrite(int fd, const void* data, int length) {
    if (fd < 0 || length < 0) return -1;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE.
        // The count returned can be below length.
        const ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

}  // namespace plat
