// minimal_client: the least a GDB-protocol client can do per exchange, as a
// yardstick for the driver's system calls (under Wine: Wine server requests).
//
//   minimal_client PORT OPERATION COUNT [BREAK_ADDRESS] [--joined] [--event-wait]
//
// One thread, one blocking socket, nothing but select(), recv() and send():
// it connects to a GDB server on 127.0.0.1:PORT and repeats OPERATION COUNT
// times with exactly the driver's packets and acknowledgements on the wire,
// after one untimed OPERATION that brings the connection up to speed:
//   read4        m20000000,4
//   read1k       m20000000,400
//   read64k      m20000000,800 ... m2000f800,800: 64 KiB of RAM in 32 requests
//   step_regs    vCont;s (stop reply), g
//   break_cycle  Z0,ADDR,4  vCont;c (stop reply)  z0,ADDR,4  vCont;s (stop
//                reply): plant, run into it, remove, step off the address
//   write64k     64 KiB of zeros to RAM in the driver's chunks (M...,7f0 and
//                a last one of 0x200), all 33 requests in one send, then
//                their replies, then all their acknowledgements in one send:
//                how long the server itself takes for the block
// Every reply is acknowledged with "+" in a send of its own, as the driver
// does; with --joined the acknowledgement goes out in the same send as the
// next request instead (the bytes on the wire stay the same). With
// --event-wait (Windows only) it waits for a reply on an event that the
// socket signals (WSAEventSelect) instead of in select(), as the driver's
// reader thread does.
//
// Prints "minimal OPERATION COUNT US_PER_OPERATION" and exits 0, or says what
// failed and exits 1 (2 for bad arguments).
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using SocketHandle = SOCKET;
const SocketHandle kNoSocket = INVALID_SOCKET;
void CloseSocket(SocketHandle s) { closesocket(s); }
bool LastErrorWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

class SocketLibrary {
public:
    SocketLibrary() {
        WSADATA data;
        ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~SocketLibrary() {
        if (ok_) WSACleanup();
    }
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// An auto-reset event that the socket signals when data or the end of the
// stream arrives (WSAEventSelect; the socket becomes non-blocking): under
// Wine a wait on it is one Wine server request, a select() that has to wait
// several.
class ReadEvent {
public:
    ReadEvent() = default;
    ~ReadEvent() {
        if (event_) CloseHandle(event_);
    }
    ReadEvent(const ReadEvent&) = delete;
    ReadEvent& operator=(const ReadEvent&) = delete;

    bool Attach(SocketHandle s) {
        event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        return event_ && WSAEventSelect(s, event_, FD_READ | FD_CLOSE) == 0;
    }
    bool Wait(int timeoutMs) { return WaitForSingleObject(event_, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0; }

private:
    HANDLE event_ = nullptr;
};
constexpr bool kEventWaitAvailable = true;
#else
using SocketHandle = int;
const SocketHandle kNoSocket = -1;
void CloseSocket(SocketHandle s) { close(s); }
bool LastErrorWouldBlock() { return errno == EWOULDBLOCK || errno == EAGAIN; }

class SocketLibrary {
public:
    bool ok() const { return true; }
};

class ReadEvent {
public:
    bool Attach(SocketHandle) { return false; }
    bool Wait(int) { return false; }
};
constexpr bool kEventWaitAvailable = false;
#endif

constexpr int kReplyWaitMs = 5000;

class Connection {
public:
    explicit Connection(bool eventWait) : eventWait_(eventWait) {}
    ~Connection() {
        if (socket_ != kNoSocket) CloseSocket(socket_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Open(uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == kNoSocket) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
        int on = 1;
        if (::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
            return false;
        return !eventWait_ || readEvent_.Attach(socket_);
    }

    bool Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int sent = ::send(socket_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            if (sent <= 0) return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // Waits for readability, then takes what is there. A signalled event
    // may be left from bytes an earlier receive already took: then wait on.
    bool Receive() {
        for (;;) {
            if (!WaitReadable()) return false;
            char buffer[16384];
            const int received = ::recv(socket_, buffer, sizeof buffer, 0);
            if (received > 0) {
                pending_.append(buffer, static_cast<size_t>(received));
                return true;
            }
            if (received == 0 || !eventWait_ || !LastErrorWouldBlock()) return false;
        }
    }

    // The next frame's payload, skipping acknowledgements before it; false
    // on a time-out, a closed connection or a bad checksum.
    bool NextFrame(std::string* payload) {
        for (;;) {
            const size_t start = pending_.find('$');
            if (start != std::string::npos) {
                const size_t hash = pending_.find('#', start);
                if (hash != std::string::npos && pending_.size() >= hash + 3) {
                    *payload = pending_.substr(start + 1, hash - start - 1);
                    const unsigned sum = static_cast<unsigned>(std::strtoul(pending_.substr(hash + 1, 2).c_str(), nullptr, 16));
                    pending_.erase(0, hash + 3);
                    return sum == Checksum(*payload);
                }
            }
            if (!Receive()) return false;
        }
    }

    static unsigned Checksum(const std::string& payload) {
        unsigned sum = 0;
        for (unsigned char c : payload) sum += c;
        return sum & 0xFF;
    }

private:
    bool WaitReadable() {
        if (eventWait_) return readEvent_.Wait(kReplyWaitMs);
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(socket_, &readSet);
        timeval wait{kReplyWaitMs / 1000, 0};
        return ::select(static_cast<int>(socket_) + 1, &readSet, nullptr, nullptr, &wait) > 0;
    }

    bool eventWait_;
    SocketHandle socket_ = kNoSocket;
    ReadEvent readEvent_;
    std::string pending_;
};

// One request and its reply, the acknowledgement sent on its own or kept to
// go out with the next request.
class Exchanger {
public:
    Exchanger(Connection* connection, bool joined) : connection_(connection), joined_(joined) {}

    bool Exchange(const std::string& request, std::string* reply) {
        char trailer[4];
        std::snprintf(trailer, sizeof trailer, "#%02x", Connection::Checksum(request));
        std::string bytes = ackOwed_ ? "+" : "";
        bytes += "$" + request + trailer;
        ackOwed_ = false;
        if (!connection_->Send(bytes) || !connection_->NextFrame(reply)) return false;
        if (joined_) {
            ackOwed_ = true;
            return true;
        }
        return connection_->Send("+");
    }

    bool Finish() {
        if (!ackOwed_) return true;
        ackOwed_ = false;
        return connection_->Send("+");
    }

private:
    Connection* connection_;
    bool joined_;
    bool ackOwed_ = false;
};

// Frames a request.
std::string Framed(const std::string& request) {
    char trailer[4];
    std::snprintf(trailer, sizeof trailer, "#%02x", Connection::Checksum(request));
    return "$" + request + trailer;
}

// The whole block written with every request in flight at once.
bool WriteBurst(Connection* connection) {
    constexpr unsigned kChunk = 0x7f0;
    std::string burst;
    unsigned requests = 0;
    for (unsigned offset = 0; offset < 0x10000; offset += kChunk, ++requests) {
        const unsigned count = std::min(kChunk, 0x10000 - offset);
        char header[32];
        std::snprintf(header, sizeof header, "M%x,%x:", 0x20000000u + offset, count);
        burst += Framed(header + std::string(2 * count, '0'));
    }
    if (!connection->Send(burst)) return false;
    std::string reply;
    for (unsigned i = 0; i < requests; ++i)
        if (!connection->NextFrame(&reply) || reply != "OK") return false;
    return connection->Send(std::string(requests, '+'));
}

bool IsStopReply(const std::string& reply) { return !reply.empty() && (reply[0] == 'T' || reply[0] == 'S'); }

bool RunOperation(Connection* connection, Exchanger* link, const std::string& operation,
                  const std::string& breakAddress) {
    std::string reply;
    if (operation == "write64k") return link->Finish() && WriteBurst(connection);
    if (operation == "read4") return link->Exchange("m20000000,4", &reply) && reply.size() == 8;
    if (operation == "read1k") return link->Exchange("m20000000,400", &reply) && reply.size() == 2048;
    if (operation == "read64k") {
        for (unsigned offset = 0; offset < 0x10000; offset += 0x800) {
            char request[32];
            std::snprintf(request, sizeof request, "m%x,800", 0x20000000u + offset);
            if (!link->Exchange(request, &reply) || reply.size() != 4096) return false;
        }
        return true;
    }
    if (operation == "step_regs")
        return link->Exchange("vCont;s", &reply) && IsStopReply(reply) && link->Exchange("g", &reply) &&
               reply.size() >= 16 * 8;
    if (operation == "break_cycle") {
        const std::string at = breakAddress + ",4";
        return link->Exchange("Z0," + at, &reply) && reply == "OK" && link->Exchange("vCont;c", &reply) &&
               IsStopReply(reply) && link->Exchange("z0," + at, &reply) && reply == "OK" &&
               link->Exchange("vCont;s", &reply) && IsStopReply(reply);
    }
    return false;
}

bool KnownOperation(const std::string& operation) {
    return operation == "read4" || operation == "read1k" || operation == "read64k" || operation == "step_regs" ||
           operation == "break_cycle" || operation == "write64k";
}

}  // namespace

int main(int argc, char** argv) {
    bool joined = false;
    bool eventWait = false;
    const char* positional[4] = {nullptr, nullptr, nullptr, "ac"};
    int count = 0;
    bool tooMany = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--joined") == 0) {
            joined = true;
        } else if (std::strcmp(argv[i], "--event-wait") == 0) {
            eventWait = true;
        } else if (count < 4) {
            positional[count++] = argv[i];
        } else {
            tooMany = true;
        }
    }
    if (count < 3 || tooMany || !KnownOperation(positional[1])) {
        std::fprintf(stderr,
                     "usage: minimal_client PORT read4|read1k|read64k|step_regs|break_cycle|write64k COUNT\n"
                     "                      [BREAK_ADDRESS] [--joined] [--event-wait]\n");
        return 2;
    }
    const long port = std::strtol(positional[0], nullptr, 10);
    const long repeats = std::strtol(positional[2], nullptr, 10);
    if (port <= 0 || port > 65535 || repeats < 0) {
        std::fprintf(stderr, "minimal_client: bad port or count\n");
        return 2;
    }
    const std::string operation = positional[1];

    SocketLibrary library;
    if (eventWait && !kEventWaitAvailable) {
        std::fprintf(stderr, "minimal_client: --event-wait needs Windows\n");
        return 2;
    }
    Connection connection(eventWait);
    if (!library.ok() || !connection.Open(static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "minimal_client: cannot connect to 127.0.0.1:%ld\n", port);
        return 1;
    }
    Exchanger link(&connection, joined);
    // The connection's first exchange is not timed: the tools' clocks start
    // with the connection up and a first exchange behind them.
    if (!RunOperation(&connection, &link, operation, positional[3])) {
        std::fprintf(stderr, "minimal_client: the untimed first %s failed\n", operation.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < repeats; ++i) {
        if (!RunOperation(&connection, &link, operation, positional[3])) {
            std::fprintf(stderr, "minimal_client: %s %ld failed\n", operation.c_str(), i + 1);
            return 1;
        }
    }
    if (!link.Finish()) return 1;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    std::printf("minimal %s %ld %lld\n", operation.c_str(), repeats, repeats > 0 ? us / repeats : 0);
    return 0;
}
