// CSerial: the owner of one byte transport, its reader thread and the queue
// of received blocks; and the holder cell operations of the driver.
//
// Read hands out one byte per call, so its path through queued bytes must not
// touch a kernel object: the state of dataReady as callers see it is kept in
// dataSignalled_ under listLock, and the kernel semaphore is only released
// when some Read actually waits on it. A cancel is counted (its generation)
// and stays in force until the waiter honours it, so Reads check two
// counters instead of touching readCancel.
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
        // Bytes that cannot be queued break the stream for good.
        lost = !queue_.Push(bytes, count);
        dataSignalled_ = true;
        wake = waiters_ > 0;
        pushes_.fetch_add(1, std::memory_order_release);
    }
    if (wake) dataReady.Release();
    if (lost) EndOfStream();
}

int CSerial::Write(const void* data, int length) {
    if (!transport) return 1;
    // A host that writes has gone on: the reader stops watching for it.
    hostWrites_.fetch_add(1);
    for (int spins = 0;; ++spins) {
        int state = courier_.load();
        if (state == kCourierLoaded) {
            if (!courier_.compare_exchange_strong(state, kCourierOff)) continue;
            // Not sent yet: they go first, in this send.
            uint8_t joined[kCourierBytes + 256];
            if (length >= 0 && length <= static_cast<int>(sizeof joined) - courierLength_) {
                std::memcpy(joined, courierBytes_, static_cast<size_t>(courierLength_));
                if (length > 0) std::memcpy(joined + courierLength_, data, static_cast<size_t>(length));
                return transport->Write(joined, courierLength_ + length);
            }
            if (transport->Write(courierBytes_, courierLength_) != 0) return 1;
            break;
        }
        // The reader is sending them: ours go after.
        if (state != kCourierSending) break;
        if (spins >= 64) plat::SleepMs(0);
    }
    return transport->Write(data, length);
}

bool CSerial::WriteSoon(const void* data, int length) {
    if (length <= 0 || length > kCourierBytes || !data) return false;
    int state = kCourierWatching;
    if (!courier_.compare_exchange_strong(state, kCourierLoading)) return false;
    std::memcpy(courierBytes_, data, static_cast<size_t>(length));
    courierLength_ = length;
    courier_.store(kCourierLoaded);
    return true;
}

bool CSerial::CourierAvailable() const { return transport && transport->SendsBesideReceives(); }

void CSerial::CarryForHost(uint32_t pushed, uint32_t writes, bool watch) {
    const uint64_t until = watch ? plat::MonotonicUs() + kCourierUs : 0;
    for (;;) {
        int state = courier_.load();
        // The host took back what it had handed over, into a send of its own.
        if (state == kCourierOff) return;
        if (state == kCourierLoaded) {
            if (!courier_.compare_exchange_strong(state, kCourierSending)) return;  // taken back
            // A failed send shows in the host's next exchange: the server
            // then goes unanswered, or the connection is gone.
            transport->Write(courierBytes_, courierLength_);
            courier_.store(kCourierOff);
            return;
        }
        if (state == kCourierWatching &&
            (!watch || stopReader || HostWaitedAfter(pushed) || hostWrites_.load() != writes ||
             plat::MonotonicUs() >= until) &&
            courier_.compare_exchange_strong(state, kCourierOff))
            return;
        // kLoading: the host is copying its few bytes.
    }
}

uint32_t CSerial::CancelRead() {
    // The count first: a Read woken by the event finds the cancel in force.
    const uint32_t generation = cancelGeneration_.fetch_add(1) + 1;
    readCancel.Set();
    return generation;
}

void CSerial::HonourCancelsThrough(uint32_t generation) {
    // Nothing new to deal with: the event is as the last call left it (or
    // set by a later cancel, which stays in force), so no kernel call.
    if (honouredGeneration_.load() == generation) return;
    honouredGeneration_ = generation;
    // A cancel made meanwhile sets the event again, here or in CancelRead.
    readCancel.Reset();
    if (CancelPending()) readCancel.Set();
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
    // As Read would: fail without the reader's objects; queued bytes come
    // whatever cancel is in force.
    if (!dataReady || !readCancel) return 0;
    *bytes = stage_ + pos;
    return stageEnd_ - pos;
}

void CSerial::ConsumeStaged(int count) {
    const int pos = stagePos_.load(std::memory_order_relaxed);
    stagePos_.store(pos + std::max(0, std::min(count, stageEnd_ - pos)), std::memory_order_relaxed);
}

bool CSerial::BytesSoon() {
    const uint8_t* staged = nullptr;
    if (PeekStaged(&staged) > 0) return true;
    if (!dataReady || !readCancel) return false;
    uint32_t seen;
    {
        plat::CriticalSectionLock lock(listLock);
        if (dataSignalled_) return true;
        seen = pushes_.load(std::memory_order_acquire);
    }
    hostWaitedAt_.store(seen);
    SpinForPush(seen);
    const bool pushed = pushes_.load(std::memory_order_acquire) != seen;
    // The Read that follows a watch without bytes waits in the kernel at
    // once: watching again would only spend the same time twice.
    justWatched_ = !pushed;
    return pushed;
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
    uint64_t deadline = 0;
    bool waited = false;
    bool spun = false;
    plat::CriticalSectionHold hold(listLock);
    for (;;) {
        if (dataSignalled_) {
            dataSignalled_ = false;
            return DeliverLocked(hold, byte, take);
        }
        if (peerClosed_) {
            const bool passOn = waiters_ > 0;
            hold.Leave();
            if (passOn) dataReady.Release();
            return FailClosed();
        }
        if (CancelPending()) return -1;
        int wait = timeoutMs < 0 ? plat::kInfinite : timeoutMs;
        if (timeoutMs > 0) {
            const uint64_t now = plat::MonotonicMs();
            if (!waited) deadline = now + static_cast<uint64_t>(timeoutMs);
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        if (wait == 0) return -2;
        waited = true;
        if (!spun && justWatched_) {
            justWatched_ = false;
            spun = true;
        }
        if (!spun) {
            // A reply usually comes within a few hundred microseconds: so
            // long the reader's bytes are watched for without a kernel
            // object, which spares the reader the release and this thread
            // the wait (two Wine server round trips under Wine).
            spun = true;
            const uint32_t seen = pushes_.load(std::memory_order_acquire);
            hostWaitedAt_.store(seen);
            hold.Leave();
            SpinForPush(seen);
            hold.Enter();
            continue;
        }
        ++waiters_;
        hold.Leave();
        const int woke = plat::WaitFirstOf(dataReady, readCancel, wait);
        hold.Enter();
        --waiters_;
        // Data that arrived with a cancel or at the deadline is still taken.
        if (dataSignalled_ || peerClosed_) continue;
        // A release meant for bytes that an earlier Read has taken: wait on.
        if (woke == 0) continue;
        // The event of a cancel honoured meanwhile: wait on.
        if (woke == 1 && !CancelPending()) continue;
        hold.Leave();
        return woke == plat::kWaitTimeout ? -2 : -1;
    }
}

void CSerial::SpinForPush(uint32_t seen) const {
    const uint64_t until = plat::MonotonicUs() + kSpinUs;
    while (pushes_.load(std::memory_order_acquire) == seen && !peerClosed_ && !CancelPending())
        if (plat::MonotonicUs() >= until) return;
}

int CSerial::DeliverLocked(plat::CriticalSectionHold& hold, uint8_t* byte, int take) {
    justWatched_ = false;
    const bool wasEmpty = queue_.empty();
    bool delivered = false;
    if (take > 1) {
        // The stage is empty here: TakeStaged found nothing to hand out.
        if (StageLocked(take) > 0) {
            *byte = stage_[0];
            stagePos_.store(1, std::memory_order_relaxed);
            delivered = true;
        }
    }
    if (!delivered) delivered = queue_.TakeByte(byte);
    bool wake = false;
    if (!queue_.empty()) {
        dataSignalled_ = true;
        wake = waiters_ > 0;
    }
    bool room = false;
    if (readerPaused_ && queue_.bytes() <= kQueueLimitBytes / 2) {
        readerPaused_ = false;
        room = true;
    }
    const bool closed = !delivered && peerClosed_;
    hold.Leave();
    if (wake) dataReady.Release();
    if (room) roomForData_.Set();
    if (delivered) return 1;
    if (closed) return FailClosed();
    if (wasEmpty) OutputMessage("listBuf.empty()");
    OutputMessage("CSerial::Read : return 0");
    return 0;
}

int CSerial::StageLocked(int take) {
    const int staged = queue_.Take(stage_, std::min(take, kStageBytes));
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
    queue_.Clear();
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
    bool room;
    {
        plat::CriticalSectionLock lock(listLock);
        room = FreeBlocksLocked(true);
    }
    if (room) roomForData_.Set();
}

void CSerial::ClearBuffers() {
    bool room;
    {
        plat::CriticalSectionLock lock(listLock);
        room = FreeBlocksLocked(false);
        // A pending signal would wake a later Read for data that is gone.
        dataSignalled_ = false;
    }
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
