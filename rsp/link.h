// The byte link under the protocol client: what the packet layer needs of a
// connection and nothing more. The driver supplies it over its transport
// (driver/serial_link.h); tests supply it over whatever they like. Keeping
// the packet layer on this interface keeps it free of sockets, threads and
// the transport's own types.
#pragma once

#include <cstdint>

// Link::Read results besides a byte value 0..255.
constexpr int RSP_READ_ERROR = -1;    // closed, cancelled, or no connection
constexpr int RSP_READ_TIMEOUT = -2;  // nothing arrived before the deadline

// A deadline on the monotonic clock of platform/sync.h (milliseconds).
constexpr uint64_t RSP_NO_DEADLINE = UINT64_MAX;

class RspLink {
public:
    virtual ~RspLink() = default;

    // The next byte (0..255), waiting until the deadline at most;
    // RSP_NO_DEADLINE waits until a byte comes or CancelRead is called.
    virtual int Read(uint64_t deadlineMs) = 0;
    // Sends all bytes; false when the connection would not take them.
    virtual bool Write(const void* data, int length) = 0;
    // Sends a few bytes that nothing waits for without making the caller
    // wait for the send (another thread of the link sends them), if the
    // link can at this moment; false when it cannot, and the caller Writes
    // them. Bytes taken go out before anything written later.
    virtual bool WriteSoon(const void* data, int length) { return false; }
    // Ends a Read that is waiting (from another thread); the halt of a run
    // uses it when the target does not answer the interrupt. A cancel stays
    // in force, failing every Read that would wait, until the reader
    // declares it dealt with: a cancel that lands between two Reads of the
    // same wait still ends that wait. Returns the cancel's generation.
    virtual uint32_t CancelRead() = 0;
    // The generation of the last cancel (0 before any).
    virtual uint32_t CancelGeneration() const = 0;
    // The reader's word that the cancels up to and including this
    // generation are dealt with; a later one stays in force.
    virtual void HonourCancelsThrough(uint32_t generation) = 0;

    // The fast path for bytes already received: their count and, in *bytes,
    // the first (0 when none are at hand, in which case Read is the way);
    // the caller then gives back how many it used. Only the reading thread
    // calls these.
    virtual int PeekReceived(const uint8_t** bytes) = 0;
    virtual void ConsumeReceived(int count) = 0;
    // True when received bytes are at hand or come within a short watch (a
    // few hundred microseconds) that makes no kernel call; the caller may
    // then take them without first writing what it holds for the server.
    // False says nothing about the bytes: the caller writes and then Reads.
    // Only the reading thread calls this.
    virtual bool BytesSoon() { return false; }

    // True when several requests may be in flight at once: the link keeps
    // their order and has buffers for their replies (a TCP stream). A
    // serial line or a pipe says no, and gets one request at a time.
    virtual bool MayPipeline() const { return false; }
};
