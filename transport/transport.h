// The byte transports' side of the transport layer: the abstract transport
// CSerOpsBase, its parameter records and the narrow interface through which
// a transport reaches its owner. The concrete transports (tcp_pt, ser_pt,
// named_pipe_pt) see only this header, never CSerial (serial.h); the factory
// (transport_factory.h) is the one place that knows them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/net.h"
#include "platform/socket_readiness.h"
#include "platform/sync.h"

// Kind 1's parameter record. The host name is empty for the local host.
struct TcpAddr {
    char host[261];
    int32_t port;
};

// Kind 0's parameter record (serial port).
struct SerialParams {
    int32_t port;
    int32_t baudRate;
    int32_t dataBits;
    int32_t stopBits;
    int32_t parity;
};

constexpr int SERIAL_KIND_HARDWIRE = 0;
constexpr int SERIAL_KIND_TCP = 1;
constexpr int SERIAL_KIND_NAMED_PIPE = 2;

// The private state record of a transport (serial port, pipe), owned by the
// CSerial while the transport is open.
struct TransportState {
    virtual ~TransportState() = default;
};

// What a transport sees of the object that owns it (CSerial): the slots for
// its descriptor and private state, the queue it fills, the end of the
// stream, and the reader's wake socket and readiness wait.
class TransportOwner {
public:
    // Queues received bytes for Read.
    virtual void PushChunk(const uint8_t* bytes, int count) = 0;
    // The room the next receive may go into directly, sparing PushChunk's
    // copy: its address and, in *capacity, its size (null and 0 when there
    // is none); CommitReceived then queues the first `count` bytes of it.
    // Only the reader thread uses them.
    virtual uint8_t* ReceiveSpace(int* capacity) = 0;
    virtual void CommitReceived(int count) = 0;
    // Drops every queued byte (a transport's Flush).
    virtual void FreeBlocks() = 0;
    // The connection is gone (end of stream or a receive error).
    virtual void EndOfStream() = 0;
    // The socket that wakes the reader's readiness wait; -1 while the
    // reader is not running.
    virtual plat::SocketFd ReaderWakeSocket() const = 0;
    // The reader's readiness wait for a socket transport; null while the
    // reader is not running.
    virtual plat::SocketReadiness* ReaderReadiness() const = 0;

    // The transport's descriptor (socket, port or pipe), -1 when closed.
    int32_t fd = -1;
    // The transport's private state while it is open.
    std::unique_ptr<TransportState> state;

protected:
    ~TransportOwner() = default;
};

class CSerOpsBase {
public:
    explicit CSerOpsBase(const char* transportName) : name(transportName) {}
    virtual ~CSerOpsBase() = default;

    virtual int Open(const void* params) = 0;
    virtual void Close() = 0;
    // Writes all bytes: 0 when everything was written (also for length <= 0),
    // 1 as soon as a WriteChunk fails.
    virtual int Write(const void* data, int length) = 0;
    virtual int Flush() = 0;
    virtual int FlushInput() = 0;
    virtual int ReadChunk(unsigned maxCount) = 0;
    virtual int WriteChunk(const void* data, int length) = 0;
    virtual void GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) = 0;
    virtual void EndWait() = 0;
    virtual int Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, timeval* timeout) = 0;
    // True for a stream that keeps the order of several requests in flight
    // and buffers their replies at both ends (TCP); a serial line or a pipe
    // carries one request at a time.
    virtual bool KeepsRequestsInFlight() const { return false; }
    // True when a readiness wait on the owner's socket and ReadChunk may run
    // on any thread, one at a time (a socket); a serial port or a pipe reads
    // on the reader thread only.
    virtual bool ReceivesOnAnyThread() const { return false; }

    const char* name;
    TransportOwner* owner = nullptr;
    std::atomic<int32_t> abortRead{0};

protected:
    // The write-all loop every transport's Write is: WriteChunk until all
    // bytes are gone; 1 at the first failing chunk, else 0.
    int WriteAll(const void* data, int length);
};
