// CSerial: the owner of one byte transport, its reader thread and the bytes
// received; and the holder cell operations of the driver.
//
// The received bytes cross from the reader thread to the reading thread in
// whole buffers: the reader receives into a buffer of its own and moves it
// into the inbox (a swap when the inbox is empty, which it usually is); the
// reading thread takes the whole inbox at once (a swap again) and hands the
// bytes out from there without a lock, to the frame decoder, which copies
// them into the packet buffer. A byte is thus copied once by the receive and
// once into its packet.
//
// Every wait is a kernel wait with a deadline: a reading thread that finds
// nothing at hand registers as a waiter and waits on dataReady_ (and
// readCancel_); the reader releases dataReady_ only when someone waits, so
// bytes already at hand cost no kernel call. A cancel is counted (its
// generation) and stays in force until the waiter honours it.
//
// On TCP the reading thread takes the receive over at its first wait (see
// receiver_): it then waits on the socket and the wake socket itself and
// receives into the inbox as the reader did, and the reader rests. A cancel
// also signals the wake socket, which ends such a wait.
#include "transport/serial.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "transport/transport_factory.h"

namespace {

// A receive takes a whole reply of a few KiB (a 2 KiB memory read comes
// back as 4 KiB of hex).
constexpr size_t kReceiveBytes = 16384;
// A server that sends while nobody reads is held back by TCP's own flow
// control once this much waits in the inbox, instead of growing it (a
// pipelined transfer has at most 48 KiB in flight).
constexpr size_t kInboxLimitBytes = 256 * 1024;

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

// ---------------------------------------------------------------- the reader's side

void CSerial::EndOfStream() {
    bool wake;
    {
        plat::CriticalSectionLock lock(lock_);
        peerClosed_ = true;
        wake = waiters_ > 0;
    }
    if (wake) dataReady_.Release();
}

void CSerial::PushChunk(const uint8_t* bytes, int count) {
    if (!bytes || count <= 0) return;
    bool wake;
    bool lost;
    {
        plat::CriticalSectionLock lock(lock_);
        // Bytes that cannot be kept break the stream for good.
        lost = !inbox_.Append(bytes, static_cast<size_t>(count));
        wake = waiters_ > 0;
    }
    if (wake) dataReady_.Release();
    if (lost) EndOfStream();
}

uint8_t* CSerial::ReceiveSpace(int* capacity) {
    if (!fill_.Reserve(kReceiveBytes)) {
        *capacity = 0;
        return nullptr;
    }
    *capacity = static_cast<int>(std::min<size_t>(fill_.capacity(), kReceiveBytes));
    return fill_.data();
}

void CSerial::CommitReceived(int count) {
    if (count <= 0) return;
    fill_.SetSize(static_cast<size_t>(count));
    bool wake;
    bool lost = false;
    {
        plat::CriticalSectionLock lock(lock_);
        if (inbox_.empty())
            inbox_.Swap(fill_);  // the reader goes on with the inbox's old buffer
        else
            lost = !inbox_.Append(fill_.data(), fill_.size());
        wake = waiters_ > 0;
    }
    fill_.Clear();
    if (wake) dataReady_.Release();
    if (lost) EndOfStream();
}

bool CSerial::InboxFullLocked() const { return inbox_.size() >= kInboxLimitBytes; }

// ---------------------------------------------------------------- the reading side

int CSerial::TakeInbox() {
    if (takenPos_ < taken_.size()) return static_cast<int>(taken_.size() - takenPos_);
    bool room = false;
    {
        plat::CriticalSectionLock lock(lock_);
        taken_.Clear();
        takenPos_ = 0;
        if (inbox_.empty()) return 0;
        taken_.Swap(inbox_);
        room = readerPaused_;
        readerPaused_ = false;
    }
    if (room) roomForData_.Set();
    return static_cast<int>(taken_.size());
}

int CSerial::Peek(const uint8_t** bytes) {
    const int count = TakeInbox();
    *bytes = count > 0 ? taken_.data() + takenPos_ : nullptr;
    return count;
}

int CSerial::PeekArrived(const uint8_t** bytes) {
    const int count = Peek(bytes);
    if (count > 0) return count;
    {
        plat::CriticalSectionLock lock(lock_);
        if (receiver_ != Receiver::kReadingThread || peerClosed_) return 0;
    }
    ReceiveOnSocket(0);
    return Peek(bytes);
}

void CSerial::Consume(int count) {
    if (count <= 0) return;
    takenPos_ = std::min(taken_.size(), takenPos_ + static_cast<size_t>(count));
}

bool CSerial::ReceivesOnAnyThread() const {
    return transport && transport->ReceivesOnAnyThread() && readerThread && readerWake_ >= 0 && readerReadiness_;
}

int CSerial::ReceiveOnSocket(int waitMs) {
    CSerOpsBase* ops = transport.get();
    if (!ops || fd < 0) return -1;
    const int ready = readerReadiness_->Wait(fd, readerWake_, waitMs);
    if (ready < 0) {
        // A wait that fails for any other reason fails again at once; going
        // round would only spin.
        if (!plat::SocketLastErrorInterrupted()) EndOfStream();
        return -1;
    }
    if (ready & plat::SocketReadiness::kWoken) plat::SocketWakeDrain(readerWake_);
    if (!(ready & plat::SocketReadiness::kReady)) return 0;
    // A full receive means more is probably waiting: taken without another
    // readiness wait, which costs as much as the receive itself.
    int received = ops->ReadChunk(kReceiveBytes);
    while (received == static_cast<int>(kReceiveBytes) && !peerClosed_ && !stopReader && !QueueFull())
        received = ops->ReadChunk(kReceiveBytes);
    return received > 0 || peerClosed_ ? 1 : 0;
}

void CSerial::WaitOnSocket(plat::CriticalSectionHold& hold, int waitMs) {
    ++socketWaiters_;
    hold.Leave();
    ReceiveOnSocket(waitMs);
    hold.Enter();
    --socketWaiters_;
}

int CSerial::WaitForBytes(int timeoutMs) {
    if (takenPos_ < taken_.size()) return SERIAL_BYTES;
    // Without the reader's objects the wait fails, as on null handles.
    if (!dataReady_ || !readCancel_) return SERIAL_FAILED;
    const uint64_t deadline = timeoutMs < 0 ? 0 : plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    const bool direct = ReceivesOnAnyThread();
    plat::CriticalSectionHold hold(lock_);
    for (;;) {
        if (!inbox_.empty()) return SERIAL_BYTES;
        if (peerClosed_) {
            // Another waiter (there is none in the design, but a test may
            // make one) learns it too.
            const bool passOn = waiters_ > 0;
            hold.Leave();
            if (passOn) dataReady_.Release();
            return FailClosed();
        }
        if (CancelPending()) return SERIAL_FAILED;
        int wait = plat::kInfinite;
        if (timeoutMs >= 0) {
            const uint64_t now = plat::MonotonicMs();
            if (now >= deadline) return SERIAL_TIMEOUT;
            wait = static_cast<int>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
        }
        if (direct && receiver_ == Receiver::kReadingThread) {
            WaitOnSocket(hold, wait);
            continue;
        }
        if (direct && receiver_ == Receiver::kReader && !manyReplies_) {
            // The reader hands over after its current step; whatever that
            // step receives comes through dataReady_ as before.
            receiver_ = Receiver::kHandingOver;
            hold.Leave();
            plat::SocketWakeSignal(readerWake_);
            hold.Enter();
            continue;
        }
        ++waiters_;
        hold.Leave();
        const int woke = plat::WaitFirstOf(dataReady_, readCancel_, wait);
        hold.Enter();
        --waiters_;
        // Bytes that came with a cancel or at the deadline are still taken;
        // a release meant for bytes taken meanwhile, or the event of a
        // cancel honoured meanwhile, just goes round. So does the release
        // of a reader that has handed the receive over.
        if (!inbox_.empty() || peerClosed_ || woke == 0) continue;
        if (woke == 1 && !CancelPending()) continue;
        if (woke == plat::kWaitTimeout) continue;  // the deadline check above answers
        return SERIAL_FAILED;
    }
}

void CSerial::ExpectManyReplies(bool many) {
    if (!plat::kReceiveBesideSending) return;
    bool wakeReader = false;
    {
        plat::CriticalSectionLock lock(lock_);
        manyReplies_ = many;
        if (many && receiver_ != Receiver::kReader) {
            // A hand-over not yet made is called off; a resting reader is
            // woken to receive again.
            wakeReader = receiver_ == Receiver::kReadingThread;
            receiver_ = Receiver::kReader;
        }
    }
    if (wakeReader) roomForData_.Set();
}

int CSerial::Read(uint8_t* byte, int timeoutMs) {
    const uint64_t deadline = timeoutMs < 0 ? 0 : plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        const uint8_t* at = nullptr;
        if (Peek(&at) > 0) {
            *byte = *at;
            Consume(1);
            return 1;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const uint64_t now = plat::MonotonicMs();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int waited = WaitForBytes(wait);
        if (waited != SERIAL_BYTES) return waited;
    }
}

int CSerial::Write(const void* data, int length) {
    if (!transport) return 1;
    return transport->Write(data, length) == 0 ? 0 : 1;
}

uint32_t CSerial::CancelRead() {
    // The count first: a wait woken by the event finds the cancel in force.
    const uint32_t generation = cancelGeneration_.fetch_add(1) + 1;
    readCancel_.Set();
    // A reading thread that receives itself waits on the socket.
    bool onSocket;
    {
        plat::CriticalSectionLock lock(lock_);
        onSocket = socketWaiters_ > 0;
    }
    if (onSocket) plat::SocketWakeSignal(readerWake_);
    return generation;
}

void CSerial::HonourCancelsThrough(uint32_t generation) {
    // Nothing new to deal with: the event is as the last call left it (or
    // set by a later cancel, which stays in force), so no kernel call.
    if (honouredGeneration_.load() == generation) return;
    honouredGeneration_ = generation;
    // A cancel made meanwhile sets the event again, here or in CancelRead.
    readCancel_.Reset();
    if (CancelPending()) readCancel_.Set();
}

int CSerial::FailClosed() { return SERIAL_FAILED; }

void CSerial::FreeBlocks() { ClearBuffers(); }

void CSerial::ClearBuffers() {
    bool room;
    {
        plat::CriticalSectionLock lock(lock_);
        inbox_.Clear();
        room = readerPaused_;
        readerPaused_ = false;
    }
    taken_.Clear();
    takenPos_ = 0;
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
