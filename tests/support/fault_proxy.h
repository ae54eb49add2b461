// A TCP proxy between the driver and a GDB server that damages the stream on
// purpose: it drops, duplicates or corrupts bytes, delays them, cuts the
// connection at a chosen point, stalls, or floods the client.
//
// The proxy accepts one client after another on a loopback port and connects
// each to the upstream server. Faults are chosen per direction; the random
// choices come from a seeded generator so a failing case can be replayed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

class FaultProxy {
public:
    struct Faults {
        double dropRate = 0;       // per byte
        double duplicateRate = 0;  // per byte
        double corruptRate = 0;    // per byte (one bit flipped)
        int delayMs = 0;           // before each forwarded chunk
        int64_t cutAfterBytes = -1;  // close both ends once this many bytes went this way
        bool stall = false;        // swallow everything from now on
        int64_t floodBytes = 0;    // once, send this many junk bytes (no '#') to the client
        bool badChecksum = false;  // every frame's first checksum digit replaced by another digit
    };

    FaultProxy(uint16_t upstreamPort, uint32_t seed = 1);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    uint16_t port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Faults of the server-to-client and client-to-server directions. They
    // take effect for the bytes forwarded after the call.
    void SetToClient(const Faults& faults);
    void SetToServer(const Faults& faults);
    void ClearFaults();

    // Cuts the current connection at once (both ends see a close).
    void Cut();

    // Every byte the client and the server have sent, as they sent it
    // (before any fault).
    std::string SentByClient() const {
        std::lock_guard<std::mutex> lock(lock_);
        return sentByClient_;
    }
    std::string SentByServer() const {
        std::lock_guard<std::mutex> lock(lock_);
        return sentByServer_;
    }
    int64_t BytesToClient() const { return toClientBytes_; }
    int64_t BytesToServer() const { return toServerBytes_; }
    int connections() const { return connections_; }
    // For each interrupt byte the client sent, the microseconds until the
    // next request starting with "v" (the resume) came after it: how long
    // the client kept the target stopped. Measured when the bytes arrive.
    std::vector<uint64_t> InterruptToResumeUs() const;
    // Frames that reached their receiver damaged (a byte changed by
    // corruption) with a checksum that still matches: the receiver cannot
    // tell them from good ones. Counted while bytes are only corrupted, not
    // dropped or duplicated.
    int64_t UndetectableFramesToClient() const { return toClientWatch_.undetectable; }
    int64_t UndetectableFramesToServer() const { return toServerWatch_.undetectable; }

private:
    // Follows the frames of one direction as the receiver reads them, to
    // see which damaged ones it would accept; and where the checksum digits
    // of the original stream are, for badChecksum.
    struct FrameWatch {
        explicit FrameWatch(bool runLength) : runLength(runLength) {}
        void Step(char original, char delivered);
        bool runLength;                   // the client's decoder: '*' takes the next byte as its count
        int received = 0;                 // receiver's state: 0 outside, 1 data, 2 count, 3/4 digits
        bool altered = false;
        uint8_t sum = 0;
        int high = 0;
        std::atomic<int64_t> undetectable{0};
    };
    // The original stream's frame state, for badChecksum: 0 outside, 1 data,
    // 2 count after '*', 3 first digit, 4 second digit.
    struct DigitFinder {
        int state = 0;
        // True when this byte is a frame's first checksum digit.
        bool FirstDigit(char c);
    };

    void AcceptLoop();
    void Pump(plat::SocketFd client, plat::SocketFd server);
    bool Forward(plat::SocketFd from, plat::SocketFd to, bool toClient);
    void NotePause(char c, uint64_t nowUs);

    uint16_t upstreamPort_;
    plat::SocketFd listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<plat::SocketFd> client_{-1};
    std::atomic<plat::SocketFd> server_{-1};
    std::atomic<int64_t> toClientBytes_{0};
    std::atomic<int64_t> toServerBytes_{0};
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::string sentByClient_;  // guarded by lock_
    std::string sentByServer_;  // guarded by lock_
    Faults toClient_;
    Faults toServer_;
    std::mt19937 random_;
    FrameWatch toClientWatch_{true};
    FrameWatch toServerWatch_{false};
    DigitFinder toClientDigits_;
    DigitFinder toServerDigits_;
    // InterruptToResumeUs, followed on the client's bytes (under lock_).
    bool interrupted_ = false;
    bool frameStart_ = false;
    uint64_t interruptUs_ = 0;
    std::vector<uint64_t> pausesUs_;
    std::thread thread_;
};
