// Serial ports on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/device_io.h"
#include "platform/serial_port.h"
#include "platform/sync.h"

namespace plat {

// Gives the count of bytes waiting to be read, or -1 when the ioctl fails. Callers can thus tell
// an empty queue (0) from a descriptor that cannot be asked.
int ReadableBytes(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

namespace {

// Reads the terminal settings, lets `change` edit the local copy and writes it back at once
// (TCSANOW). When `change` returns false nothing is written, so a half-edited copy never reaches
// the device. With a null `change` it only checks that the descriptor is a terminal.
bool WithTerminal(int fd, bool (*change)(termios*, const void*), const void* arg) {
    termios settings;
    if (fd < 0 || tcgetattr(fd, &settings) != 0) return false;
    if (change && !change(&settings, arg)) return false;
    return !change || tcsetattr(fd, TCSANOW, &settings) == 0;
}

// A Windows port has no line discipline: bytes pass unchanged. Flow control
// stays as the device had it.
bool MakeRaw(termios* t, const void*) {
    // Saved before cfmakeraw, which clears IXON among other input flags, and merged back after it.
    const tcflag_t softwareFlow = t->c_iflag & (IXON | IXOFF | IXANY);
    const tcflag_t hardwareFlow = t->c_cflag & CRTSCTS;
    cfmakeraw(t);
    t->c_iflag |= softwareFlow;
    // CLOCAL ignores the modem control lines, so a missing carrier does not block or end the
    // connection. CREAD turns the receiver on.
    t->c_cflag |= hardwareFlow | CLOCAL | CREAD;
    // With both at 0, a read returns at once with whatever is queued, even if that is nothing.
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    return true;
}

bool ReturnAtOnce(termios* t, const void*) {
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    return true;
}

// `known` is needed because B0 is itself a valid constant (it hangs up the line) and cannot serve
// as an error value. The match is exact: 9600 gives B9600, while 14400 is not in the table and is
// reported as unknown.
speed_t BaudConstant(uint32_t baud, bool* known) {
    static const struct {
        uint32_t rate;
        speed_t constant;
    } rates[] = {{50, B50},          {75, B75},          {110, B110},        {134, B134},
                 {150, B150},        {200, B200},        {300, B300},        {600, B600},
                 {1200, B1200},      {1800, B1800},      {2400, B2400},      {4800, B4800},
                 {9600, B9600},      {19200, B19200},    {38400, B38400},    {57600, B57600},
                 {115200, B115200},  {230400, B230400},  {460800, B460800},  {500000, B500000},
                 {576000, B576000},  {921600, B921600},  {1000000, B1000000}, {1152000, B1152000},
                 {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                 {3500000, B3500000}, {4000000, B4000000}};
    for (const auto& r : rates) {
        if (r.rate == baud) {
            *known = true;
            return r.constant;
        }
    }
    *known = false;
    return B0;
}

// Edits only the copy held by WithTerminal, so returning false midway leaves the port with its
// former speed and framing.
bool ApplyLine(termios* t, const void* arg) {
    const auto& line = *static_cast<const SerialLineSettings*>(arg);
    bool known = false;
    const speed_t speed = BaudConstant(line.baudRate, &known);
    if (!known || cfsetispeed(t, speed) != 0 || cfsetospeed(t, speed) != 0) return false;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // The range check must come before the table lookup: 7 data bits index sizes[2], CS7, while 4
    // would index before its start.
    if (line.dataBits < 5 || line.dataBits > 8) return false;
    t->c_cflag = (t->c_cflag & ~CSIZE) | sizes[line.dataBits - 5];
    switch (line.stopBits) {
        case 0: t->c_cflag &= ~CSTOPB; break;
        case 1:  // one and a half: what the hardware does with two and five bits
            if (line.dataBits != 5) return false;
            t->c_cflag |= CSTOPB;
            break;
        case 2: t->c_cflag |= CSTOPB; break;
        default: return false;
    }
    // All three parity bits are cleared first, so that nothing of an earlier mode mixes with the
    // new one.
    t->c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (line.parity) {
        case 0: break;
        case 1: t->c_cflag |= PARENB | PARODD; break;
        case 2: t->c_cflag |= PARENB; break;
        // CMSPAR makes the parity bit constant: with PARODD it is always 1 (mark), without it
        // always 0 (space).
        case 3: t->c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 4: t->c_cflag |= PARENB | CMSPAR; break;
        default: return false;
    }
    return true;
}

// Blocks without a time limit until the device takes more output. An interrupted poll is repeated;
// an error or an invalid descriptor gives false.
bool WaitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int r = poll(&p, 1, -1);
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// Port 3 is "/dev/ttyS2", as the system counts from 0, or "com3" inside the folder the environment
// variable names. Without that folder, a port below 1 gives an empty name, which SerialPortOpen
// refuses.
std::string SerialPortName(int port) {
    const char* folder = std::getenv(kSerialFolderVariable);
    if (folder && *folder) return std::string(folder) + "/com" + std::to_string(port);
    if (port < 1) return std::string();
    return "/dev/ttyS" + std::to_string(port - 1);
}

int SerialPortOpen(const char* deviceName) {
    if (!deviceName || !*deviceName) return -1;
    // O_NONBLOCK keeps open() from waiting for a carrier and lets reads and writes return instead
    // of blocking. O_NOCTTY keeps the port from becoming the controlling terminal.
    const int fd = open(deviceName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The order matters: the lock is taken before the settings change, so a port already locked by
    // another opener is left as it was.
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 || !WithTerminal(fd, &MakeRaw, nullptr)) {
        close(fd);
        return -1;
    }
    // The flock binds only programs that also use flock; this makes the kernel refuse further
    // ordinary opens as well. Its result is not checked.
    ioctl(fd, TIOCEXCL);
    return fd;
}

bool SerialPortSetEventMask(int fd, uint32_t) {
    // Only the received-character event is served (by CommEventWait); the
    // mask has nothing to store.
    return WithTerminal(fd, nullptr, nullptr);
}

bool SerialPortSetReturnAtOnceTimeouts(int fd) { return WithTerminal(fd, &ReturnAtOnce, nullptr); }

bool SerialPortSetQueueSizes(int fd, uint32_t, uint32_t) { return WithTerminal(fd, nullptr, nullptr); }

bool SerialPortSetLine(int fd, const SerialLineSettings& line) { return WithTerminal(fd, &ApplyLine, &line); }

bool SerialPortPurgeTransmit(int fd) { return fd >= 0 && tcflush(fd, TCOFLUSH) == 0; }

bool SerialPortPurgeReceive(int fd) { return fd >= 0 && tcflush(fd, TCIFLUSH) == 0; }

int SerialPortQueuedInput(int fd) { return fd < 0 ? -1 : ReadableBytes(fd); }

// Returns the bytes read, 0 when nothing is waiting, or -1 on an error. It does not wait for data.
int SerialPortRead(int fd, void* buffer, int maxBytes) {
    if (fd < 0 || !buffer) return -1;
    if (maxBytes <= 0) return 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, static_cast<size_t>(maxBytes));
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

// Keeps going until all bytes are accepted, waiting whenever the output queue is full. If 6 of 10
// bytes are accepted and the wait for room then fails, the result is 6; -1 means that nothing was
// written.
int SerialPortWrite(int fd, const void* data, int length) {
    if (fd < 0 || !data) return -1;
    const auto* next = static_cast<const char*>(data);
    int written = 0;
    while (written < length) {
        const ssize_t n = write(fd, next + written, static_cast<size_t>(length - written));
        if (n > 0) {
            written += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(fd)) return written > 0 ? written : -1;
        } else {
            return written > 0 ? written : -1;
        }
    }
    return written;
}

// A helper thread waits in poll() on the device and a wake pipe, and ends an
// armed wait when the device has bytes queued.
struct CommEventWait::Impl {
    int fd = -1;
    Event event;
    int wake[2] = {-1, -1};
    Thread helper;
    std::mutex lock;
    bool armed = false;     // guarded by lock
    bool quit = false;      // guarded by lock
    bool silent = false;    // guarded by lock: the device has hung up
    uint32_t result = 0;    // guarded by lock

    ~Impl() {
        // The helper must have ended before the pipe it polls is closed. The device descriptor
        // stays open, as it belongs to the caller.
        Stop();
        if (wake[0] >= 0) close(wake[0]);
        if (wake[1] >= 0) close(wake[1]);
    }

    void Wake() {
        const char byte = 0;
        // The pipe does not block: if it is full the write fails, but the bytes already in it wake
        // the helper just as well.
        while (write(wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

    void Drain() {
        char bytes[64];
        while (read(wake[0], bytes, sizeof bytes) > 0) {
        }
    }

    // The lock is released before the join, because the helper needs it to see `quit`. A second
    // call finds no helper and does nothing more. `quit` is never cleared, so no wait can be armed
    // afterwards.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(lock);
            quit = true;
            armed = false;
        }
        if (helper) {
            Wake();
            WaitOne(helper, kInfinite);
            helper.Close();
        }
    }

    static unsigned RunMain(void* arg) {
        static_cast<Impl*>(arg)->Run();
        return 0;
    }

    void Run() {
        for (;;) {
            bool watchDevice;
            {
                std::lock_guard<std::mutex> g(lock);
                if (quit) return;
                watchDevice = armed && !silent;
            }
            pollfd fds[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
            // Poll reports queued bytes again and again until they are read, so the device is
            // watched only while a wait is armed. Otherwise unread input would keep this loop
            // spinning.
            const int r = poll(fds, watchDevice ? 2 : 1, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                // Cannot wait on the device any more: armed waits never end.
                std::lock_guard<std::mutex> g(lock);
                silent = true;
                continue;
            }
            if (fds[0].revents) Drain();
            if (!watchDevice || !fds[1].revents) continue;
            const int queued = ReadableBytes(fd);
            std::lock_guard<std::mutex> g(lock);
            // `armed` is checked again, as Stop may have cleared it while poll was running.
            if (queued > 0 && armed) {
                armed = false;
                result = kCommEventRxChar;
                event.Set();
            } else if (queued <= 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // Nothing more can arrive; polling on would spin.
                silent = true;
            }
        }
    }
};

CommEventWait::CommEventWait(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CommEventWait::~CommEventWait() = default;

std::unique_ptr<CommEventWait> CommEventWait::Create(int fd) {
    if (fd < 0) return nullptr;
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) return nullptr;
    impl->fd = fd;
    // Manual reset: once set, the event stays signalled until it is reset.
    impl->event = Event::Create(true, false);
    if (!impl->event || pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    return std::unique_ptr<CommEventWait>(new (std::nothrow) CommEventWait(std::move(impl)));
}

const Event& CommEventWait::event() const { return impl_->event; }

// Completes immediately, without setting the event, when bytes are already queued. Otherwise it
// arms the helper, and a second call while a wait is pending fails.
CommEventWait::StartResult CommEventWait::Start(uint32_t* completedMask) {
    Impl& w = *impl_;
    if (ReadableBytes(w.fd) > 0) {
        std::lock_guard<std::mutex> g(w.lock);
        w.result = kCommEventRxChar;
        if (completedMask) *completedMask = w.result;
        return kCompleted;
    }
    {
        std::lock_guard<std::mutex> g(w.lock);
        if (w.quit || w.armed) return kStartFailed;
        // Armed before the helper is created or woken, so that its next look at the state includes
        // the device. Bytes that arrived since the check above are not missed, since poll reports
        // them too.
        w.armed = true;
        w.result = 0;
    }
    if (!w.helper) {
        w.helper = Thread::Create(&Impl::RunMain, &w, false);
        if (!w.helper) {
            std::lock_guard<std::mutex> g(w.lock);
            w.armed = false;
            return kStartFailed;
        }
    }
    w.Wake();
    return kPending;
}

// Gives 0 while the wait is pending, and also after a pending wait was cancelled, because Start
// cleared the result.
uint32_t CommEventWait::Finish() {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->armed ? 0 : impl_->result;
}

void CommEventWait::Cancel() { impl_->Stop(); }

}  // namespace plat
