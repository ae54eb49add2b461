// A simulated Cortex-M target behind a GDB server, for tests that need a whole
// session rather than a fixed script: memory (flash at 0, RAM at 0x20000000),
// the seventeen CM3 registers in the legacy "g" layout, software breakpoints,
// run until interrupted or until a planted breakpoint is "reached", single
// step, monitor commands. It serves one connection after another on a
// loopback port and records every packet it received.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

class FakeTarget {
public:
    struct Options {
        std::string packetSize = "1000";   // announced in qSupported (hex); empty: none
        bool binaryWrites = true;          // answers "X"
        bool softwareBreakpoints = true;   // answers "Z0"/"z0"
        bool setRegister = false;          // answers "P" (QEMU does not)
        bool verboseResume = true;         // answers "vCont?"
        // With breakpoints planted, a run stops at the lowest one after this
        // many milliseconds; negative: only an interrupt stops a run. A run
        // that starts at a breakpoint (a "Z0" one, or the breakpoint
        // instruction written into memory) stops there at once, as on real
        // servers, which do not step over a client's breakpoint.
        int hitBreakpointAfterMs = 50;
        // The stop reply to an interrupt during a run, and where the pc is
        // then (0: where it was), for a stop that coincides with a hit.
        std::string interruptReply = "T02thread:1;";
        // The thread that breakpoint hits and steps stop in (hex).
        std::string stopThread = "1";
        uint32_t interruptStopsAt = 0;
        // Whether an interrupt while halted is answered with a stop reply;
        // QEMU's gdbstub, like this default, ignores it.
        bool answerInterruptWhileHalted = false;
        // Replies to monitor commands (decoded text -> reply packet); others "OK".
        std::map<std::string, std::string> monitorReplies;
        // Requests answered with this reply instead (exact packet text).
        std::map<std::string, std::string> overrides;
        // Replies to packets whose text starts with a prefix.
        std::map<std::string, std::string> prefixOverrides;
    };

    explicit FakeTarget(Options options);
    FakeTarget() : FakeTarget(Options()) {}
    ~FakeTarget();
    FakeTarget(const FakeTarget&) = delete;
    FakeTarget& operator=(const FakeTarget&) = delete;

    uint16_t port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Packets received, in order (data only, as sent; 0x03 appears as "\x03").
    std::vector<std::string> Packets() const;
    bool Received(const std::string& packet) const;
    size_t CountPrefix(const std::string& prefix) const;
    void ClearLog();

    // Direct access to the simulated state.
    uint32_t Register(int n) const;
    void SetRegister(int n, uint32_t value);
    std::vector<uint8_t> Memory(uint32_t address, size_t length) const;
    void SetMemory(uint32_t address, const std::vector<uint8_t>& bytes);
    std::set<uint32_t> Breakpoints() const;
    // Runs (continue requests) served so far.
    int runs() const { return runs_; }
    bool running() const { return running_; }
    int connections() const { return connections_; }
    // Bytes sent to clients so far, over all connections. A run has its
    // resume request acknowledged before running() turns true.
    int64_t BytesSent() const { return bytesSent_; }

    // Drops the current connection at once (the peer sees a close).
    void Disconnect();

private:
    void AcceptLoop();
    void Serve(plat::SocketFd fd);
    bool ReadPacket(plat::SocketFd fd, std::string* data, bool* interrupt);
    // Sends whole (as far as the connection takes it) and counts the bytes.
    void Send(plat::SocketFd fd, const std::string& bytes);
    std::string Answer(plat::SocketFd fd, const std::string& request, bool* closeAfter);
    std::string RunUntilStop(plat::SocketFd fd, bool step);
    std::string ReadRegisters() const;
    bool WriteRegisters(const std::string& hex);
    uint8_t* MemoryAt(uint32_t address, size_t length);
    // Z0 breakpoints and breakpoint instructions written into memory; lock_ held.
    std::set<uint32_t> StopAddressesLocked() const;
    void NoteWriteLocked(uint32_t address, const std::vector<uint8_t>& bytes);

    Options options_;
    plat::SocketFd listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<plat::SocketFd> client_{-1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> connections_{0};
    std::atomic<int64_t> bytesSent_{0};
    mutable std::mutex lock_;
    std::vector<std::string> packets_;
    uint32_t registers_[17] = {};
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::set<uint32_t> breakpoints_;
    std::set<uint32_t> planted_;  // addresses written with the breakpoint instruction
    std::atomic<int> runs_{0};
    // The last reply sent, for a client's '-', and whether the next byte is
    // its acknowledgement; serving thread only.
    std::string lastFrame_;
    bool awaitingAck_ = false;
    std::thread thread_;
};
