// Helpers of the serial-port and pipe tests.
//
// PtyPair: two connected pseudo-terminals made with socat, reached as COM
// ports: natively through a scratch folder of comN links that this process
// names its ports through, under Wine through the prefix's dosdevices
// folder. socat runs on the Unix side in both builds (tests/serial/
// pty_pair.sh on a control socket, as the QEMU fixture does it).
//
//     PtyPair pair(9, 29);
//     QMX_START_PTY_PAIR_OR_SKIP(pair);    // skips when socat is missing
//     ... open COM9 and COM29 ...
//
// ByteRelay: carries the bytes between a device end that a test serves
// (the pipe's server end, the far port of a pair) and a loopback TCP
// connection to a scripted GDB server, so that RspScriptServer can be the
// server behind a pipe or a serial line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/named_pipe.h"
#include "platform/net.h"
#include "tests/support/unix_helper.h"
#include "transport/serial.h"

class PtyPair {
public:
    PtyPair(int portA, int portB) : portA_(portA), portB_(portB) {}
    ~PtyPair();  // stops socat and waits (bounded) until it has gone
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // False when the pair could not be made; unavailable() then tells
    // whether socat or a Unix system is simply missing (skip).
    bool Start();
    bool unavailable() const { return unavailable_; }
    const std::string& error() const { return error_; }

private:
    void Stop();

    int portA_;
    int portB_;
    UnixHelper helper_;  // the script that owns socat
    bool unavailable_ = false;
    std::string error_;
};

#define QMX_START_PTY_PAIR_OR_SKIP(pair)                                       \
    do {                                                                       \
        if (!(pair).Start()) {                                                 \
            if ((pair).unavailable()) GTEST_SKIP() << (pair).error();          \
            FAIL() << "no pseudo-terminal pair: " << (pair).error();          \
        }                                                                      \
    } while (0)

// The parameter record of a serial port at 115200 baud, 8 data bits, no
// parity, one stop bit.
SerialParams SerialAt(int port);

// A pipe name no other test (of this or another process) uses.
std::string UniquePipeName();

// Reads exactly `count` bytes from a CSerial, each within timeoutMs; the
// bytes read so far when one does not come.
std::string ReadBytes(CSerial& serial, size_t count, int timeoutMs = 5000);

// Polls until fn() holds or the time is up.
template <typename Fn>
bool WaitUntil(Fn fn, int timeoutMs = 5000);

// The far end of a device as ByteRelay sees it.
class DeviceEnd {
public:
    virtual ~DeviceEnd() = default;
    // Up to length bytes: the count, 0 after the time-out, -1 when the end
    // has gone.
    virtual int Read(uint8_t* buffer, int length, int timeoutMs) = 0;
    virtual bool Write(const uint8_t* data, int length) = 0;
};

class PipeServerEnd : public DeviceEnd {
public:
    explicit PipeServerEnd(plat::PipeServer& server) : server_(server) {}
    int Read(uint8_t* buffer, int length, int timeoutMs) override { return server_.Read(buffer, length, timeoutMs); }
    bool Write(const uint8_t* data, int length) override { return server_.WriteAll(data, length); }

private:
    plat::PipeServer& server_;
};

class SerialEnd : public DeviceEnd {
public:
    explicit SerialEnd(CSerial& serial) : serial_(serial) {}
    int Read(uint8_t* buffer, int length, int timeoutMs) override;
    bool Write(const uint8_t* data, int length) override;

private:
    CSerial& serial_;
};

class ByteRelay {
public:
    // Connects to 127.0.0.1:port and starts carrying bytes both ways.
    ByteRelay(DeviceEnd& device, uint16_t port);
    ~ByteRelay();
    ByteRelay(const ByteRelay&) = delete;
    ByteRelay& operator=(const ByteRelay&) = delete;
    bool connected() const { return socket_ >= 0; }

private:
    void DeviceToSocket();
    void SocketToDevice();

    DeviceEnd& device_;
    plat::SocketFd socket_ = -1;
    std::atomic<bool> stop_{false};
    std::thread up_;
    std::thread down_;
};

// ---- inline

#include "platform/sync.h"

template <typename Fn>
bool WaitUntil(Fn fn, int timeoutMs) {
    const uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        if (fn()) return true;
        if (plat::MonotonicMs() >= deadline) return false;
        plat::SleepMs(10);
    }
}
