// Helpers of the transport tests: loopback sockets for the server side, and
// transports that stand in for a connection where only CSerial is tested.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/net.h"
#include "platform/sync.h"
#include "transport/serial.h"
#include "transport/tcp_pt.h"

// A socket that is closed when it goes out of scope.
class Sock {
public:
    explicit Sock(plat::SocketFd fd = -1) : fd_(fd) {}
    ~Sock() { Reset(); }
    Sock(Sock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Sock& operator=(Sock&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    plat::SocketFd fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) plat::SocketClose(fd_);
        fd_ = -1;
    }
    // Sends everything; false when the connection fails.
    bool SendAll(const void* data, size_t length) const;
    bool SendAll(const std::string& bytes) const { return SendAll(bytes.data(), bytes.size()); }
    // Receives exactly length bytes (blocking, bounded by timeoutMs per call).
    bool RecvAll(void* data, size_t length, int timeoutMs = 5000) const;
    // True when the peer has closed: a receive returns 0 within the time.
    bool SeesEndOfStream(int timeoutMs = 5000) const;

private:
    plat::SocketFd fd_;
};

// A listening socket on 127.0.0.1, any free port.
class Listener {
public:
    Listener() { fd_ = Sock(plat::SocketListenLoopback(0, &port_)); }
    uint16_t port() const { return port_; }
    bool ok() const { return static_cast<bool>(fd_); }
    plat::SocketFd fd() const { return fd_.fd(); }
    // The next client's connection; an empty Sock after the time-out.
    Sock Accept(int timeoutMs = 5000) const;
    void Close() { fd_.Reset(); }

private:
    Sock fd_;
    uint16_t port_ = 0;
};

TcpAddr MakeAddr(const char* host, int32_t port);

// The byte pattern that the ordering checks use.
inline uint8_t PatternByte(size_t index) { return static_cast<uint8_t>((index * 7 + index / 251) & 0xFF); }
std::string Pattern(size_t offset, size_t length);

// A transport without a connection: its readiness wait only ends through the
// owner's reader wake or its time-out, and it never reads anything. Bytes
// are queued by the test with PushChunk. The owner's fd is an idle socket.
class QuietTransport : public CSerOpsBase {
public:
    QuietTransport() : CSerOpsBase("quiet") {}
    int Open(const void*) override;
    void Close() override;
    int Write(const void* data, int length) override { return WriteAll(data, length); }
    int Flush() override { return 0; }
    int FlushInput() override { return 0; }
    int ReadChunk(unsigned) override { return 0; }
    int WriteChunk(const void*, int length) override {
        ++writeChunks;
        return length;
    }
    void GetWaitHandles(const plat::Handle**, const plat::Handle**) override {}
    void EndWait() override {}
    int Select(int, fd_set*, fd_set*, fd_set*, timeval* timeout) override;

    std::atomic<int> writeChunks{0};
};

// Opens a CSerial on a transport built by the test, as the factory does for
// its own kinds. False when the transport or the reader cannot start.
bool OpenWith(CSerial* serial, std::unique_ptr<CSerOpsBase> transport, const void* params);
