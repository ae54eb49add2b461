// CSerial, the owner of one byte transport (transport/transport.h): it runs
// a reader thread that receives into an inbox and hands the bytes to the one
// thread that reads them, with a time-out; and the holder cell of the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/net.h"
#include "platform/socket_readiness.h"
#include "platform/sync.h"
#include "transport/receive_buffer.h"
#include "transport/transport.h"

class CSerial;
class SerialTestSeam;
struct SerialCell;

// The late hand-over between a CSerial and its reader thread. Both hold it.
// Whoever finishes second destroys the CSerial: its owner when the reader
// had ended already, else the reader when it ends, taking the object that
// the owner left in `orphan`.
struct ReaderHandOver {
    enum Exit { kRunning, kEnded, kHandedOver };
    std::atomic<int> exit{kRunning};
    std::unique_ptr<CSerial> orphan;
};

// Results of the waits for received bytes.
constexpr int SERIAL_BYTES = 1;        // bytes are at hand
constexpr int SERIAL_TIMEOUT = -2;     // none came before the deadline
constexpr int SERIAL_FAILED = -1;      // cancelled, the connection is gone, or no reader

class CSerial final : public TransportOwner {
public:
    CSerial();
    ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    // Creates, opens and flushes the transport of the kind, then starts the
    // reader. 0 or -1.
    int Open(int kind, const void* params);

    // ---- the reading side: one thread at a time
    // One byte: 1 when delivered; -2 after the time-out (-1 waits without
    // limit); -1 when a cancel is in force, the wait failed, or the
    // connection is gone and every received byte has been delivered.
    int Read(uint8_t* byte, int timeoutMs);
    // The received bytes at hand, without waiting: their count and, in
    // *bytes, the first (0 when none). They stay valid until Consume, the
    // next Peek that finds none at hand, or ClearBuffers.
    int Peek(const uint8_t** bytes);
    // The caller has used this many of the bytes Peek gave.
    void Consume(int count);
    // The same, after a look at the connection itself: bytes that have
    // arrived but that nobody has received yet (the reading thread receives
    // them itself when it holds the receive, see below) count as at hand.
    int PeekArrived(const uint8_t** bytes);
    // Waits, in the kernel, until bytes are at hand (SERIAL_BYTES), a cancel
    // is in force or the connection is gone with nothing left to deliver
    // (SERIAL_FAILED), or the time-out passes (SERIAL_TIMEOUT; -1 waits
    // without limit). Bytes at hand win over a cancel.
    //
    // On a transport that may receive on any thread (TCP), the first wait
    // takes the receive over from the reader thread, and from then on the
    // waiting thread receives itself: a reply then costs one wake-up (the
    // server's bytes wake the thread that wants them) instead of two (the
    // reader's, then the reader waking the reading thread).
    int WaitForBytes(int timeoutMs);
    // Many replies are coming one after the other (or no longer). Where
    // receiving beside sending pays (plat::kReceiveBesideSending), the
    // reader takes the receive back meanwhile, and the reading thread waits
    // for its hand-off as on other transports; elsewhere nothing changes.
    void ExpectManyReplies(bool many);

    // ---- the writing side
    // Writes through the transport: 0, or 1 when it refused or there is
    // none. Not serialised here: the protocol's writer is the one caller at
    // a time (rsp/packet_channel.h), so that requests, acknowledgements and
    // the interrupt byte keep their order on the wire.
    int Write(const void* data, int length);

    // ---- cancelling a wait, from any thread
    // A waiting WaitForBytes or Read returns -1 at once, and so does every
    // later one that would wait, until the waiter declares the cancel dealt
    // with (HonourCancelsThrough): a cancel that lands between two waits of
    // the same exchange still ends it. Returns the cancel's generation.
    uint32_t CancelRead();
    // The generation of the last CancelRead (0 before any).
    uint32_t CancelGeneration() const { return cancelGeneration_.load(); }
    // The waiter's word that the cancels up to and including this generation
    // are dealt with; a later one stays in force. Called by the reading
    // thread.
    void HonourCancelsThrough(uint32_t generation);

    bool StartReader();
    void StopReader();
    // Drops every received byte. Only while nothing reads.
    void ClearBuffers();

    // TransportOwner
    void PushChunk(const uint8_t* bytes, int count) override;
    uint8_t* ReceiveSpace(int* capacity) override;
    void CommitReceived(int count) override;
    void FreeBlocks() override;
    void EndOfStream() override;
    plat::SocketFd ReaderWakeSocket() const override { return readerWake_; }
    plat::SocketReadiness* ReaderReadiness() const override { return readerReadiness_.get(); }

    // The transport, while open (read by the protocol's link to ask what it
    // can do).
    const CSerOpsBase* Transport() const { return transport.get(); }
    bool ReaderRunning() const { return static_cast<bool>(readerThread); }

private:
    friend class SerialTestSeam;
    friend int CloseTransport(SerialCell* cell);

    struct ReaderStart;

    static unsigned ReaderMain(void* arg);
    void RunReader();
    int ReaderStep();
    // The reader's step while the reading thread receives, or is about to:
    // it hands the receive over and rests. True when it did.
    bool RestWhileTheReadingThreadReceives();
    // One readiness wait on the socket (with the wake socket) and the
    // receives it allows, by whichever thread holds the receive. 1 when it
    // received, or found the stream ended; 0 when nothing came in time or
    // the wait was woken; -1 when the wait failed.
    int ReceiveOnSocket(int waitMs);
    // The reading thread's wait while it holds the receive; lock_ is held on
    // entry and on return.
    void WaitOnSocket(plat::CriticalSectionHold& hold, int waitMs);
    bool ReceivesOnAnyThread() const;
    bool PauseWhileFull();
    bool QueueFull();
    // Moves the inbox to the reading thread's side when that side is used
    // up; the bytes now at hand.
    int TakeInbox();
    // Queued bytes beyond this make the reader pause (TCP's own flow control
    // then holds the server back) until the reading side takes them.
    bool InboxFullLocked() const;
    int FailClosed();
    bool CancelPending() const { return cancelGeneration_.load() != honouredGeneration_.load(); }
    void ReleaseReaderObjects();
    // Destroys a CSerial whose reader has been asked to stop; a reader that
    // has not ended yet is handed it (see ReaderHandOver) and destroys it
    // when it ends.
    static void Dispose(std::unique_ptr<CSerial> serial);

    std::unique_ptr<CSerOpsBase> transport;

    // ---- shared by the reader and the reading thread, guarded by lock_
    plat::CriticalSection lock_;
    ReceiveBuffer inbox_;          // received, not yet taken
    int waiters_ = 0;              // reading threads waiting on dataReady_
    int socketWaiters_ = 0;        // reading threads waiting on the socket
    bool readerPaused_ = false;    // the reader waits for room
    // Who receives from the socket: the reader thread, until a reading
    // thread wants to; then the reading thread, for good. One thread at a
    // time waits for the socket and receives (the readiness wait and the
    // receive buffer are a single thread's), so the reader, asked to hand
    // over, does so between two of its steps.
    enum class Receiver { kReader, kHandingOver, kReadingThread };
    Receiver receiver_ = Receiver::kReader;
    bool manyReplies_ = false;  // ExpectManyReplies(true) is in force
    // Written under lock_; read by the reader without it.
    std::atomic<bool> peerClosed_{false};

    // ---- the reading thread's own: the inbox it took, and how far it got
    ReceiveBuffer taken_;
    size_t takenPos_ = 0;

    // ---- the receiving thread's own (see receiver_): the buffer the next
    // receive goes into
    ReceiveBuffer fill_;

    // Released (at most once) when bytes arrive or the stream ends while a
    // reading thread waits; the kernel object is touched only then, so that
    // bytes already at hand cost no kernel call.
    plat::Semaphore dataReady_;
    plat::Event readCancel_;
    plat::Thread readerThread;
    std::atomic<bool> stopReader{true};
    // Cancels made and cancels the waiter has dealt with; a cancel is in
    // force while they differ, and readCancel_ is then signalled.
    std::atomic<uint32_t> cancelGeneration_{0};
    std::atomic<uint32_t> honouredGeneration_{0};
    // Wakes a reader paused on a full inbox or resting (auto-reset).
    plat::Event roomForData_;
    // Wakes whichever thread waits for the socket: to stop the reader, to
    // ask it to hand the receive over, or to cancel the reading thread's
    // wait. The thread woken drains it and looks at why.
    plat::SocketFd readerWake_ = -1;
    std::unique_ptr<plat::SocketReadiness> readerReadiness_;
    // Shared with the running reader thread, which outlives this object's
    // owner when it is late.
    std::shared_ptr<ReaderHandOver> handOver_;
    bool readerLate_ = false;
    // How long StopReader waits for the reader before leaving it late.
    static constexpr int kStopReaderMs = 2000;
    int stopReaderMs_ = kStopReaderMs;
};

// The holder cell through which the protocol client reaches the current
// CSerial; empty when no transport is open.
struct SerialCell {
    std::unique_ptr<CSerial> serial;
};

// 0 when a connected CSerial with a running reader is in the cell, -1
// otherwise (the cell is then empty).
int OpenTransport(SerialCell* cell, const TcpAddr* address);
// Always 0; the cell is empty afterwards.
int CloseTransport(SerialCell* cell);
