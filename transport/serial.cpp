// CSerial: the owner of one byte transport, its reader thread and the queue
// of received blocks; and the holder cell operations of the driver.
//
// Read hands out one byte per call, so its path through queued bytes must not
// touch a kernel object: the state of dataReady as callers see it is kept in
// dataSignalled_ under listLock, and the kernel semaphore is only released
// when some Read actually waits on it. readCancel is mirrored the same way by
// cancelRequested_, so that the reset at the start of each Read costs nothing
// unless a cancel may be pending.
//
// The framing reads a reply of a few thousand bytes one byte at a time, and
// even a lock per byte shows: ReadStaged takes every queued byte (up to
// kStageBytes) in one visit to listBuf into a stage that only the reading
// thread touches, and hands out the rest from there lock-free. Results,
// waits, cancels and closure stay those of Read: a staged byte is a queued
// byte that Read would have delivered at once.
#include "transport/serial.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/output.h"
#include "transport/transport_factory.h"

namespace {

constexpr int kBlockSize = static_cast<int>(sizeof(SerBuf::data));
// One receive takes a whole reply of a few KiB (a 2 KiB memory read comes
// back as 4 KiB of hex): each receive, and each readiness wait between, is a
// system call, under Wine a Wine server round trip. The bytes still go into
// 512-byte blocks.
constexpr unsigned kReaderChunkMax = 16384;
constexpr long kReaderStepSeconds = 1;
constexpr int kReaderStepMs = 1000;
constexpr int kStopReaderMs = 2000;
// A server that sends while nobody reads is held back by TCP's own flow
// control once this much is queued, instead of growing the queue.
constexpr int64_t kQueueLimitBytes = int64_t{1} << 20;

}  // namespace

// ---------------------------------------------------------------- CSerial

CSerial::CSerial() = default;

CSerial::~CSerial() {
    if (readerThread) {
        if (transport) transport->abortRead = 1;
        StopReader();
        if (readerLate_) {
            // Only a direct destruction of an open CSerial gets here
            // (CloseTransport hands a late reader its object instead): nothing
            // may be freed under a reader that still runs.
            plat::WaitOne(readerThread, plat::kInfinite);
            ReleaseReaderObjects();
        }
    }
    if (transport) {
        transport->Close();
        transport.reset();
    }
    ClearBuffers();
    state.reset();
}

int CSerial::Open(int kind, const void* params) {
    if (transport) return -1;
    std::unique_ptr<CSerOpsBase> created = CreateTransport(kind);
    if (!created) return -1;
    created->owner = this;
    if (created->Open(params) != 0) return -1;
    transport = std::move(created);
    transport->Flush();
    if (!StartReader()) {
        transport->Close();
        transport.reset();
        return -1;
    }
    return 0;
}

bool CSerial::StartReader() {
    if (readerThread) return false;
    plat::Thread thread = plat::Thread::Create(&CSerial::ReaderMain, this, true);
    if (!thread) return false;
    readerThread = std::move(thread);
    stopReader = false;
    readerExit_ = kReaderRunning;
    readerLate_ = false;
    cancelRequested_ = false;
    dataReady = plat::Semaphore::Create(0, 1);
    readCancel = plat::Event::Create(true, false);
    roomForData_ = plat::Event::Create(false, false);
    // Without the wake socket a stop just takes up to one reader step.
    readerWake_ = plat::SocketWakeCreate();
    readerReadiness_.reset(new (std::nothrow) plat::SocketReadiness());
    if (!dataReady || !readCancel || !roomForData_) {
        // The thread has not run a step yet: let it run straight to its end.
        stopReader = true;
        readerThread.Resume();
        plat::WaitOne(readerThread, plat::kInfinite);
        ReleaseReaderObjects();
        return false;
    }
    readerThread.Resume();
    return true;
}

void CSerial::StopReader() {
    stopReader = true;
    if (!readerThread) return;
    plat::SocketWakeSignal(readerWake_);
    roomForData_.Set();
    if (plat::WaitOne(readerThread, kStopReaderMs) != 0) {
        // Its wait has been woken, so it is only late, never blocked. It may
        // be inside a block or listLock: it is not ended from outside, and
        // what it uses stays open until it has ended.
        readerLate_ = true;
        return;
    }
    readerLate_ = false;
    ReleaseReaderObjects();
}

void CSerial::ReleaseReaderObjects() {
    readerThread.Close();
    dataReady.Close();
    readCancel.Close();
    roomForData_.Close();
    readerReadiness_.reset();
    if (readerWake_ >= 0) plat::SocketClose(readerWake_);
    readerWake_ = -1;
}

void CSerial::Dispose(std::unique_ptr<CSerial> serial) {
    if (!serial || !serial->readerLate_) return;  // destroyed here, as usual
    CSerial* late = serial.release();
    // Whoever comes second destroys it: the reader when it ends, or we when
    // it ended in the meantime.
    if (late->readerExit_.exchange(kReaderHandedOver) == kReaderEnded) delete late;
}

unsigned CSerial::ReaderMain(void* arg) {
    auto* self = static_cast<CSerial*>(arg);
    self->RunReader();
    if (self->readerExit_.exchange(kReaderEnded) == kReaderHandedOver) {
        // Our owner gave up waiting for us and left us the object.
        self->ReleaseReaderObjects();
        delete self;
    }
    return 0;
}

void CSerial::RunReader() {
    // A connection that is gone is not polled any further: nothing more can
    // arrive, and Read fails at once after the queued bytes.
    while (!stopReader && !peerClosed_) ReaderStep();
}

int CSerial::ReaderStep() {
    CSerOpsBase* ops = transport.get();
    if (!ops || fd < 0) {
        EndOfStream();
        return -1;
    }
    if (PauseWhileFull()) return -2;
    ops->abortRead = 0;
    fd_set readSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&exceptSet);
    plat::FdSetAdd(fd, &readSet);
    plat::FdSetAdd(fd, &exceptSet);
    timeval step{kReaderStepSeconds, 0};
    int ready = ops->Select(fd + 1, &readSet, nullptr, &exceptSet, &step);
    if (ops->abortRead) return -1;
    if (ready == 0) return -2;
    if (ready < 0) {
        // A wait that fails for any other reason fails again at once; going
        // round would only spin.
        if (!plat::SocketLastErrorInterrupted()) EndOfStream();
        return -1;
    }
    int received = ops->ReadChunk(kReaderChunkMax);
    if (received <= 0) return -2;
    // A full chunk means more is probably waiting: take it without another
    // readiness wait, which costs as much as the receive itself. Transports
    // that read at most one block at a time (serial port, pipe) fill it then.
    while ((received == static_cast<int>(kReaderChunkMax) || received == kBlockSize) && !stopReader &&
           !peerClosed_ && !ops->abortRead && !QueueFull())
        received = ops->ReadChunk(kReaderChunkMax);
    return 0;
}

bool CSerial::QueueFull() {
    plat::CriticalSectionLock lock(listLock);
    return queuedBytes_ >= kQueueLimitBytes;
}

bool CSerial::PauseWhileFull() {
    {
        plat::CriticalSectionLock lock(listLock);
        if (queuedBytes_ < kQueueLimitBytes) return false;
        readerPaused_ = true;
    }
    plat::WaitOne(roomForData_, kReaderStepMs);
    return true;
}

void CSerial::EndOfStream() {
    bool wake;
    {
        plat::CriticalSectionLock lock(listLock);
        peerClosed_ = true;
        wake = waiters_ > 0;
    }
    if (wake) dataReady.Release();
}

void CSerial::PushChunk(const uint8_t* bytes, int count) {
    if (!bytes || count <= 0) return;
    bool wake = false;
    bool lost = false;
    {
        plat::CriticalSectionLock lock(listLock);
        try {
            if (listBuf.empty()) listBuf.push_back(std::make_unique<SerBuf>());
            while (count > 0) {
                const int length = std::min(count, kBlockSize);
                SerBuf* last = listBuf.back().get();
                const int room = kBlockSize - static_cast<int>(last->pos - last->data) - last->count;
                if (length < room) {
                    std::memcpy(last->pos + last->count, bytes, static_cast<size_t>(length));
                    last->count += length;
                } else {
                    auto block = std::make_unique<SerBuf>();
                    std::memcpy(block->pos, bytes, static_cast<size_t>(length));
                    block->count = length;
                    listBuf.push_back(std::move(block));
                }
                queuedBytes_ += length;
                bytes += length;
                count -= length;
            }
        } catch (const std::bad_alloc&) {
            // Bytes that cannot be queued break the stream for good.
            lost = true;
        }
        dataSignalled_ = true;
        wake = waiters_ > 0;
    }
    if (wake) dataReady.Release();
    if (lost) EndOfStream();
}

void CSerial::CancelRead() {
    // The event first: a Read that clears the flag before it is stored still
    // finds the event signalled, and the next Read resets it.
    readCancel.Set();
    cancelRequested_ = true;
}

void CSerial::ResetCancel() {
    if (cancelRequested_.load(std::memory_order_relaxed) && cancelRequested_.exchange(false))
        readCancel.Reset();
}

bool CSerial::TakeStaged(uint8_t* byte) {
    const uint8_t* staged = nullptr;
    if (PeekStaged(&staged) <= 0) return false;
    *byte = *staged;
    ConsumeStaged(1);
    return true;
}

int CSerial::PeekStaged(const uint8_t** bytes) {
    const int pos = stagePos_.load(std::memory_order_relaxed);
    if (pos >= stageEnd_) return 0;
    if (!stageLive_.load(std::memory_order_acquire)) {
        DropStage();
        return 0;
    }
    // As Read would: fail without the reader's objects, reset a cancel.
    if (!dataReady || !readCancel) return 0;
    ResetCancel();
    *bytes = stage_ + pos;
    return stageEnd_ - pos;
}

void CSerial::ConsumeStaged(int count) {
    const int pos = stagePos_.load(std::memory_order_relaxed);
    stagePos_.store(pos + std::max(0, std::min(count, stageEnd_ - pos)), std::memory_order_relaxed);
}

void CSerial::DropStage() {
    plat::CriticalSectionLock lock(listLock);
    stagePos_.store(0, std::memory_order_relaxed);
    stageEnd_ = 0;
}

int CSerial::Read(uint8_t* byte, int timeoutMs) {
    if (TakeStaged(byte)) return 1;
    return ReadQueued(byte, timeoutMs, 1);
}

int CSerial::ReadStaged(uint8_t* byte, int timeoutMs) {
    if (TakeStaged(byte)) return 1;
    return ReadQueued(byte, timeoutMs, kStageBytes);
}

int CSerial::ReadQueued(uint8_t* byte, int timeoutMs, int take) {
    // Without the reader's objects the wait fails, as on null handles.
    if (!dataReady || !readCancel) return -1;
    ResetCancel();
    uint64_t deadline = 0;
    bool waited = false;
    listLock.Enter();
    for (;;) {
        if (dataSignalled_) {
            dataSignalled_ = false;
            return DeliverLocked(byte, take);
        }
        if (peerClosed_) {
            const bool passOn = waiters_ > 0;
            listLock.Leave();
            if (passOn) dataReady.Release();
            return FailClosed();
        }
        if (cancelRequested_) {
            listLock.Leave();
            return -1;
        }
        int wait = timeoutMs < 0 ? plat::kInfinite : timeoutMs;
        if (timeoutMs > 0) {
            const uint64_t now = plat::MonotonicMs();
            if (!waited) deadline = now + static_cast<uint64_t>(timeoutMs);
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        if (wait == 0) {
            listLock.Leave();
            return -2;
        }
        waited = true;
        ++waiters_;
        listLock.Leave();
        const int woke = plat::WaitFirstOf(dataReady, readCancel, wait);
        listLock.Enter();
        --waiters_;
        // Data that arrived with a cancel or at the deadline is still taken.
        if (dataSignalled_ || peerClosed_) continue;
        // A release meant for bytes that an earlier Read has taken: wait on.
        if (woke == 0) continue;
        listLock.Leave();
        if (woke == 1) {
            // Makes sure the next Read resets the event, however it was set.
            cancelRequested_ = true;
            return -1;
        }
        return woke == plat::kWaitTimeout ? -2 : -1;
    }
}

int CSerial::DeliverLocked(uint8_t* byte, int take) {
    const bool wasEmpty = listBuf.empty();
    bool delivered = false;
    if (take > 1) {
        // The stage is empty here: TakeStaged found nothing to hand out.
        if (StageLocked(take) > 0) {
            *byte = stage_[0];
            stagePos_.store(1, std::memory_order_relaxed);
            delivered = true;
        }
    }
    while (!delivered && !listBuf.empty()) {
        SerBuf* front = listBuf.front().get();
        if (front->count > 0) {
            *byte = *front->pos++;
            --front->count;
            --queuedBytes_;
            delivered = true;
        }
        if (front->count == 0) listBuf.pop_front();
    }
    bool wake = false;
    if (!listBuf.empty()) {
        dataSignalled_ = true;
        wake = waiters_ > 0;
    }
    bool room = false;
    if (readerPaused_ && queuedBytes_ <= kQueueLimitBytes / 2) {
        readerPaused_ = false;
        room = true;
    }
    const bool closed = !delivered && peerClosed_;
    listLock.Leave();
    if (wake) dataReady.Release();
    if (room) roomForData_.Set();
    if (delivered) return 1;
    if (closed) return FailClosed();
    if (wasEmpty) OutputMessage("listBuf.empty()");
    OutputMessage("CSerial::Read : return 0");
    return 0;
}

int CSerial::StageLocked(int take) {
    take = std::min(take, kStageBytes);
    int staged = 0;
    while (staged < take && !listBuf.empty()) {
        SerBuf* front = listBuf.front().get();
        const int length = std::min(front->count, take - staged);
        if (length > 0) {
            std::memcpy(stage_ + staged, front->pos, static_cast<size_t>(length));
            front->pos += length;
            front->count -= length;
            queuedBytes_ -= length;
            staged += length;
        }
        if (front->count == 0) listBuf.pop_front();
    }
    stagePos_.store(0, std::memory_order_relaxed);
    stageEnd_ = staged;
    stageLive_.store(staged > 0, std::memory_order_release);
    return staged;
}

int CSerial::FailClosed() {
    if (!closureReported_.exchange(true)) OutputMessage("CSerial::Read : connection closed\n");
    return -1;
}

bool CSerial::FreeBlocksLocked(bool keepSignal) {
    listBuf.clear();
    queuedBytes_ = 0;
    // Staged bytes count as queued ones: they go too, and a drop that
    // keeps dataReady keeps it signalled for them as it would for blocks.
    if (stageLive_.load(std::memory_order_relaxed)) {
        if (keepSignal && stagePos_.load(std::memory_order_relaxed) < stageEnd_) dataSignalled_ = true;
        stageLive_.store(false, std::memory_order_release);
    }
    const bool room = readerPaused_;
    readerPaused_ = false;
    return room;
}

void CSerial::FreeBlocks() {
    listLock.Enter();
    const bool room = FreeBlocksLocked(true);
    listLock.Leave();
    if (room) roomForData_.Set();
}

void CSerial::ClearBuffers() {
    listLock.Enter();
    const bool room = FreeBlocksLocked(false);
    // A pending signal would wake a later Read for data that is gone.
    dataSignalled_ = false;
    listLock.Leave();
    if (room) roomForData_.Set();
}

// ---------------------------------------------------------------- holder cell

int OpenTransport(SerialCell* cell, const TcpAddr* address) {
    if (!cell) return -1;
    CloseTransport(cell);
    cell->serial.reset(new (std::nothrow) CSerial());
    if (!cell->serial) return -1;
    if (cell->serial->Open(SERIAL_KIND_TCP, address) != 0) {
        cell->serial.reset();
        return -1;
    }
    return 0;
}

int CloseTransport(SerialCell* cell) {
    if (!cell || !cell->serial) return 0;
    CSerial* serial = cell->serial.get();
    if (serial->transport) serial->transport->abortRead = 1;
    serial->StopReader();
    CSerial::Dispose(std::move(cell->serial));
    return 0;
}
