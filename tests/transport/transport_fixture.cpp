/*
 * Gives the transport tests socket calls bounded by time-outs, a predictable byte pattern, and a
 * transport that carries no data. Receives and accepts wait for readability first, so a silent
 * peer ends in failure instead of a hang. OpenWith sets the owner before it calls Open, because
 * QuietTransport keeps its socket in the owner, and it starts the reader only once the transport
 * is installed.
 */
#include "tests/transport/transport_fixture.h"

#include "tests/support/serial_seam.h"

bool Sock::SendAll(const void* data, size_t length) const {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        int n = plat::SocketSend(fd_, next, static_cast<int>(length));
        if (n <= 0) return false;
        next += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

static bool WaitReadable(plat::SocketFd fd, int timeoutMs) {
    fd_set readSet;
    FD_ZERO(&readSet);
    plat::FdSetAdd(fd, &readSet);
    // Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return plat::SocketSelect(fd + 1, &readSet, nullptr, nullptr, &tv) > 0;
}

bool Sock::RecvAll(void* data, size_t length, int timeoutMs) const {
    char* next = static_cast<char*>(data);
    while (length > 0) {
        // Each partial receive gets the full time-out again, so a slow sender can stretch the
        // whole call beyond timeoutMs.
        if (!WaitReadable(fd_, timeoutMs)) return false;
        int n = plat::SocketRecv(fd_, next, static_cast<int>(length));
        if (n <= 0) return false;
        next += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool Sock::SeesEndOfStream(int timeoutMs) const {
    char byte;
    // A closed peer makes the socket readable with nothing to read; a time-out, waiting data or an
    // error all give false.
    return WaitReadable(fd_, timeoutMs) && plat::SocketRecv(fd_, &byte, 1) == 0;
}

Sock Listener::Accept(int timeoutMs) const {
    if (!WaitReadable(fd_.fd(), timeoutMs)) return Sock();
    return Sock(plat::SocketAccept(fd_.fd()));
}

TcpAddr MakeAddr(const char* host, int32_t port) {
    TcpAddr address{};
    // The copy stops one short of the array, so the zeroed last byte ends even a host name that
    // had to be cut.
    std::strncpy(address.host, host, sizeof address.host - 1);
    address.port = port;
    return address;
}

std::string Pattern(size_t offset, size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(PatternByte(offset + i));
    return bytes;
}

int QuietTransport::Open(const void*) {
    owner->fd = plat::SocketCreateTcp();
    return owner->fd >= 0 ? 0 : -1;
}

void QuietTransport::Close() {
    if (owner->fd >= 0) plat::SocketClose(owner->fd);
    owner->fd = -1;
}

int QuietTransport::Select(int, fd_set*, fd_set*, fd_set*, timeval* timeout) {
    fd_set wakeSet;
    FD_ZERO(&wakeSet);
    const plat::SocketFd wake = owner->ReaderWakeSocket();
    // With no wake socket to wait on, sleeping out the time-out keeps the caller's loop from
    // spinning.
    if (wake < 0) {
        plat::SleepMs(static_cast<unsigned>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000));
        return 0;
    }
    plat::FdSetAdd(wake, &wakeSet);
    plat::SocketSelect(wake + 1, &wakeSet, nullptr, nullptr, timeout);
    return 0;
}

bool OpenWith(CSerial* serial, std::unique_ptr<CSerOpsBase> transport, const void* params) {
    transport->owner = serial;
    if (transport->Open(params) != 0) return false;
    SerialTestSeam::SetTransport(*serial, std::move(transport));
    return serial->StartReader();
}
