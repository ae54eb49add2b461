// RspLink: all the protocol client knows of its connection to the server.
// The driver gives it one over its transport (driver/serial_link.h); tests
// give it others. Keeps rsp/ free of the transport's threads and types.
#pragma once

#include <cstdint>

// WaitForBytes and Read results besides SERIAL-style success.
constexpr int RSP_READ_ERROR = -1;    // closed, cancelled, or no connection
constexpr int RSP_READ_TIMEOUT = -2;  // nothing arrived before the deadline
constexpr int RSP_BYTES_READY = 1;    // received bytes are at hand

// A deadline on the monotonic clock of platform/sync.h (milliseconds).
constexpr uint64_t RSP_NO_DEADLINE = UINT64_MAX;

class RspLink {
public:
    virtual ~RspLink() = default;

    // The received bytes at hand, without waiting: their count and, in
    // *bytes, the first (0 when none); the caller then gives back how many
    // it used. Only the reading thread calls these.
    virtual int PeekReceived(const uint8_t** bytes) = 0;
    virtual void ConsumeReceived(int count) = 0;
    // The same, counting also what has arrived on the connection and not
    // been received yet: the look before a request that must know whether
    // anything is still on its way in. Dearer than PeekReceived (a system
    // call when nothing is at hand).
    virtual int PeekArrived(const uint8_t** bytes) { return PeekReceived(bytes); }
    // Waits in the kernel until received bytes are at hand
    // (RSP_BYTES_READY), the deadline passes (RSP_READ_TIMEOUT;
    // RSP_NO_DEADLINE waits until bytes come or CancelRead is called), or a
    // cancel is in force or the connection is gone (RSP_READ_ERROR).
    virtual int WaitForBytes(uint64_t deadlineMs) = 0;
    // Sends all bytes; false when the connection would not take them. One
    // caller at a time: the protocol's writer.
    virtual bool Write(const void* data, int length) = 0;
    // Ends a wait that is in progress (from another thread); the halt of a
    // run uses it when the target does not answer the interrupt. A cancel
    // stays in force, failing every wait, until the reader declares it
    // dealt with: a cancel that lands between two waits of the same
    // exchange still ends that exchange. Returns the cancel's generation.
    virtual uint32_t CancelRead() = 0;
    // The generation of the last cancel (0 before any).
    virtual uint32_t CancelGeneration() const = 0;
    // The reader's word that the cancels up to and including this
    // generation are dealt with; a later one stays in force.
    virtual void HonourCancelsThrough(uint32_t generation) = 0;

    // True when several requests may be in flight at once and bytes are
    // neither lost nor damaged on the way: the link keeps their order and
    // has buffers for their replies (a TCP stream). A serial line or a pipe
    // says no, and gets one request at a time.
    virtual bool MayPipeline() const { return false; }
    // A hint: many replies are about to come one after the other (a
    // pipelined transfer), until called again with false.
    virtual void ExpectManyReplies(bool many) {}

    // The next byte (0..255), RSP_READ_TIMEOUT or RSP_READ_ERROR.
    int Read(uint64_t deadlineMs) {
        for (;;) {
            const uint8_t* at = nullptr;
            if (PeekReceived(&at) > 0) {
                const uint8_t byte = *at;
                ConsumeReceived(1);
                return byte;
            }
            const int waited = WaitForBytes(deadlineMs);
            if (waited != RSP_BYTES_READY) return waited;
        }
    }
};
