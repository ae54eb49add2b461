// CSerial, the owner of one byte transport (transport/transport.h): it runs
// a reader thread feeding a queue of 512-byte blocks and hands the bytes out
// one at a time with a time-out; and the holder cell of the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "platform/net.h"
#include "platform/socket_readiness.h"
#include "platform/sync.h"
#include "transport/block_queue.h"
#include "transport/transport.h"

class CSerial;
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

class CSerial final : public TransportOwner {
public:
    CSerial();
    ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    // Creates, opens and flushes the transport of the kind, then starts the
    // reader. 0 or -1.
    int Open(int kind, const void* params);
    // 1: a byte was delivered; -2: time-out (-1 waits without limit);
    // -1: readCancel signalled, the wait failed, or the connection is gone;
    // 0: data was signalled but none was queued (call again).
    int Read(uint8_t* byte, int timeoutMs);
    // Read for the protocol client's framing, with the same results, waits,
    // cancel and closure behaviour; but a call that finds bytes queued takes
    // up to kStageBytes of them at once into a stage, from which the next
    // calls hand them out without listLock or a kernel object. The stage
    // belongs to the one thread that reads (Read serves it first too, so the
    // order holds); FreeBlocks and ClearBuffers drop it with the queue.
    int ReadStaged(uint8_t* byte, int timeoutMs);
    // The next staged byte, without waiting; false when none is staged (or
    // Read would fail at once), so that the caller asks ReadStaged.
    bool TakeStaged(uint8_t* byte);
    // The staged bytes for a caller that takes several at once: their count
    // (0 when TakeStaged would give nothing) and, in *bytes, the first; the
    // caller then hands out as many as it used with ConsumeStaged. The same
    // checks as TakeStaged's apply once for all of them.
    int PeekStaged(const uint8_t** bytes);
    void ConsumeStaged(int count);
    // True when a Read would find bytes at once now or after the reader
    // queued some within kSpinUs: staged or queued bytes, or a push seen
    // during the watch. No kernel object is touched. Called by the one
    // reading thread.
    bool BytesSoon();
    // Writes through the transport: 0, or 1 when the transport refused.
    // Bytes handed to the reader by WriteSoon and not sent yet go first, in
    // the same send.
    int Write(const void* data, int length);
    // Hands up to kCourierBytes to the reader thread to send, so that the
    // caller need not wait for the send: taken only while the reader
    // watches for them, right after it queued received bytes and until the
    // reading thread waits for bytes again, something is written, or
    // kCourierUs have passed. False
    // when not taken: the caller writes them itself. Bytes taken go out
    // before anything written later. For the last acknowledgement of an
    // operation, which nothing waits for.
    bool WriteSoon(const void* data, int length);
    // Signals readCancel: a waiting Read returns -1 at once, and so does
    // every later Read that would wait, until the waiter declares the cancel
    // dealt with through HonourCancelsThrough (the protocol's halt uses this
    // when the target does not answer the interrupt). A Read does not clear
    // a cancel by starting, so a cancel that lands between two Reads of the
    // same wait still ends it. Use this rather than setting readCancel
    // itself. Returns the cancel's generation.
    uint32_t CancelRead();
    // The generation of the last CancelRead (0 before any).
    uint32_t CancelGeneration() const { return cancelGeneration_.load(); }
    // The waiter's word that the cancels up to and including this generation
    // are dealt with: Reads no longer fail because of them. A cancel of a
    // later generation stays in force. Called by the one reading thread.
    void HonourCancelsThrough(uint32_t generation);
    bool StartReader();
    void StopReader();
    void ClearBuffers();
    void PushChunk(const uint8_t* bytes, int count) override;
    // Frees every queued block without touching dataReady (the TCP
    // transport's Flush).
    void FreeBlocks() override;
    // Called by a transport's ReadChunk when the connection is gone (end of
    // stream or a receive error): the reader stops, and once the queued bytes
    // are delivered every Read fails at once.
    void EndOfStream() override;
    // The socket that wakes the reader's readiness wait when the reader is
    // asked to stop; -1 while the reader is not running. A transport whose
    // Select is the socket library's watches it besides its own descriptor.
    plat::SocketFd ReaderWakeSocket() const override { return readerWake_; }
    // The reader's readiness wait for a socket transport and the wake
    // socket; null while the reader is not running (or when it could not
    // be made: the transport then uses the socket library's select).
    plat::SocketReadiness* ReaderReadiness() const override { return readerReadiness_.get(); }

    // fd and state: see TransportOwner.
    std::unique_ptr<CSerOpsBase> transport;

private:
    BlockQueue queue_;  // guarded by listLock

public:
    // The queue's blocks, guarded by listLock.
    BlockQueue::Blocks& listBuf = queue_.blocks();
    plat::CriticalSection listLock;
    plat::Semaphore dataReady;
    plat::Thread readerThread;
    std::atomic<bool> stopReader{true};
    plat::Event readCancel;

private:
    friend int CloseTransport(SerialCell* cell);
    friend class SerialTestSeam;

    struct ReaderStart;

    static unsigned ReaderMain(void* arg);
    void RunReader();
    int ReaderStep();
    bool PauseWhileFull();
    bool QueueFull();
    int ReadQueued(uint8_t* byte, int timeoutMs, int take);
    int DeliverLocked(plat::CriticalSectionHold& hold, uint8_t* byte, int take);
    // Returns when the reader has queued bytes since `seen` was read, the
    // stream ended, a cancel is in force, or kSpinUs have passed.
    void SpinForPush(uint32_t seen) const;
    int StageLocked(int take);
    void DropStage();
    bool FreeBlocksLocked(bool keepSignal);
    // The reader's part of WriteSoon: after queuing bytes (up to push
    // number `pushed`), it watches for bytes to send until the host has
    // begun to wait for more, has written (its count of writes is no longer
    // `writes`), kCourierUs have passed, or the reader is stopped; without
    // `watch` it only sends what was handed over already.
    void CarryForHost(uint32_t pushed, uint32_t writes, bool watch);
    // Whether the reader may send beside its receives at all.
    bool CourierAvailable() const;
    int FailClosed();
    bool CancelPending() const { return cancelGeneration_.load() != honouredGeneration_.load(); }
    void ReleaseReaderObjects();
    // Destroys a CSerial whose reader has been asked to stop; a reader that
    // has not ended yet is handed it (see ReaderHandOver) and destroys it
    // when it ends.
    static void Dispose(std::unique_ptr<CSerial> serial);

    // Guarded by listLock. dataSignalled_ is the state of dataReady as
    // callers see it; the kernel semaphore itself is only released when a
    // Read is waiting on it, so bytes already queued cost no kernel call.
    bool dataSignalled_ = false;
    int waiters_ = 0;
    bool readerPaused_ = false;
    // Written under listLock, read by the reader without it.
    std::atomic<bool> peerClosed_{false};
    // Chunks queued so far (written under listLock, watched without it).
    std::atomic<uint32_t> pushes_{0};
    static constexpr uint64_t kSpinUs = 300;

    // The courier: kCourierOff while the reader does not watch; kWatching
    // while it does; kLoading while the host fills courierBytes_;
    // kLoaded when they wait to be sent; kSending while the reader sends
    // them. Only the host moves kWatching to kLoading and kLoaded back to
    // kOff (taking the bytes into its own send); only the reader moves
    // kLoaded to kSending.
    enum Courier { kCourierOff, kCourierWatching, kCourierLoading, kCourierLoaded, kCourierSending };
    static constexpr int kCourierBytes = 64;
    // Long enough for the host to take a small reply and return from its
    // operation, short enough not to hold up the next receive much.
    static constexpr uint64_t kCourierUs = 200;
    std::atomic<int> courier_{kCourierOff};
    uint8_t courierBytes_[kCourierBytes];
    int courierLength_ = 0;
    // What the reader watches to see that the host has gone on: its writes
    // (counted), and the pushes it had taken when it last began to wait for
    // bytes (ReadQueued, BytesSoon).
    std::atomic<uint32_t> hostWrites_{0};
    // Set by a BytesSoon whose watch saw nothing; the reading thread's own.
    bool justWatched_ = false;
    std::atomic<uint32_t> hostWaitedAt_{0};
    // True when the host began a wait after taking the bytes of push
    // number `pushed`: it wants more, not to hand over bytes.
    bool HostWaitedAfter(uint32_t pushed) const {
        return static_cast<int32_t>(hostWaitedAt_.load() - pushed) >= 0;
    }

    std::atomic<bool> closureReported_{false};
    // Cancels made and cancels the waiter has dealt with; a cancel is in
    // force while they differ, and readCancel is then signalled.
    std::atomic<uint32_t> cancelGeneration_{0};
    std::atomic<uint32_t> honouredGeneration_{0};
    // Wakes a reader paused on a full queue (auto-reset).
    plat::Event roomForData_;
    plat::SocketFd readerWake_ = -1;
    std::unique_ptr<plat::SocketReadiness> readerReadiness_;

public:
    static constexpr int kStageBytes = 8192;

private:
    // The stage: filled and emptied by the reading thread under listLock,
    // handed out by it without. stageLive_ (written under listLock) is
    // cleared when FreeBlocks or ClearBuffers drop the staged bytes; the
    // reading thread then discards them.
    std::atomic<int> stagePos_{0};
    int stageEnd_ = 0;
    std::atomic<bool> stageLive_{false};
    uint8_t stage_[kStageBytes];
    // A server that sends while nobody reads is held back by TCP's own flow
    // control once this much is queued, instead of growing the queue.
    static constexpr int64_t kQueueLimitBytes = int64_t{1} << 20;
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
