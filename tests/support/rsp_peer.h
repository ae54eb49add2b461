// A scripted GDB server for tests, on a real loopback socket.
//
// RspScriptServer listens on 127.0.0.1 (a free port), accepts one client and
// runs the test's script function on its own thread with an RspPeer, the
// server's end of the connection. Every byte the client sends is recorded, so
// tests can check the wire byte for byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net.h"

// "$data#cs" with a lowercase checksum.
std::string RspFrame(const std::string& data);

class RspPeer {
public:
    explicit RspPeer(plat::SocketFd fd) : fd_(fd) {}

    // One byte, or -1 after the time-out or when the client has closed.
    int ReadByte(int timeoutMs = 3000);
    // The next frame's data (as sent, '*' and escapes untouched), skipping
    // every byte before its '$'. Answers '+' when ack is set. False on time-out.
    bool ReadPacket(std::string* data, bool ack = true, int timeoutMs = 3000);
    // The next packet's data, or "<timeout>".
    std::string NextPacket(bool ack = true, int timeoutMs = 3000);
    void SendRaw(const std::string& bytes);
    // Sends "$data#cs" without waiting for the acknowledgement.
    void SendPacket(const std::string& data);
    // Reads one byte and tells whether it was '+'.
    bool ExpectAck(int timeoutMs = 3000);
    // SendPacket and ExpectAck.
    bool Reply(const std::string& data, int timeoutMs = 3000);
    // Expects the next packet to be exactly this, then replies.
    bool Exchange(const std::string& request, const std::string& reply);
    void Close();

    // Everything the client has sent so far (that the script has read).
    std::string Received() const;
    // ReadByte takes what has arrived in one receive and hands it out byte
    // by byte, instead of one receive per byte (which under Wine makes a
    // server reading kilobytes of requests slower than its client's
    // time-outs). Off by default: a script that stops reading leaves the
    // rest in the socket.
    void SetReadAhead(bool on) { readAhead_ = on; }

private:
    plat::SocketFd fd_;
    bool readAhead_ = false;
    std::string ahead_;
    size_t aheadAt_ = 0;
    mutable std::mutex lock_;
    std::string received_;
};

class RspScriptServer {
public:
    using Script = std::function<void(RspPeer&)>;
    explicit RspScriptServer(Script script);
    ~RspScriptServer();
    RspScriptServer(const RspScriptServer&) = delete;
    RspScriptServer& operator=(const RspScriptServer&) = delete;

    uint16_t port() const { return port_; }
    // Waits for the script to end; false after the time-out.
    bool Join(int timeoutMs = 20000);
    // Bytes received from the client (valid during and after the script).
    std::string Received() const;

    // A server that answers each request with the function's reply until the
    // client closes or the function returns false. Packets are acknowledged.
    static Script Table(std::function<bool(const std::string& request, std::string* reply)> answer);

private:
    plat::SocketFd listener_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<RspPeer> peer_;
    mutable std::mutex lock_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};
