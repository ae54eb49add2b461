// The reader thread of CSerial: it waits for the transport's readiness,
// receives into the inbox, pauses while the inbox is full, and ends
// when asked to stop or when the connection is gone. A reader that does not
// end in time when stopped is never ended from outside: its CSerial is
// handed over to it (ReaderHandOver) and it destroys the object when it ends.
// Meanwhile its thread keeps the library loaded, even when the host unloads
// it (platform/sync.h).
#include <memory>
#include <new>

#include "platform/net.h"
#include "platform/sync.h"
#include "transport/serial.h"

namespace {

// One receive takes a whole reply of a few KiB (a 2 KiB memory read comes
// back as 4 KiB of hex): each receive, and each readiness wait between, is a
// system call, under Wine a Wine server round trip.
constexpr unsigned kReaderChunkMax = 16384;
// The most a serial port or pipe hands over in one read.
constexpr int kDeviceChunkBytes = 512;
constexpr long kReaderStepSeconds = 1;
constexpr int kReaderStepMs = 1000;

}  // namespace

// What the thread is started with; the thread owns it.
struct CSerial::ReaderStart {
    CSerial* serial = nullptr;
    std::shared_ptr<ReaderHandOver> handOver;
};

bool CSerial::StartReader() {
    if (readerThread) return false;
    std::unique_ptr<ReaderStart> start(new (std::nothrow) ReaderStart);
    if (!start) return false;
    try {
        start->handOver = std::make_shared<ReaderHandOver>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    start->serial = this;
    plat::Thread thread = plat::Thread::Create(&CSerial::ReaderMain, start.get(), true);
    if (!thread) return false;
    handOver_ = start->handOver;
    start.release();  // the thread's from now on
    readerThread = std::move(thread);
    stopReader = false;
    readerLate_ = false;
    honouredGeneration_ = cancelGeneration_.load();
    dataReady_ = plat::Semaphore::Create(0, 1);
    readCancel_ = plat::Event::Create(true, false);
    roomForData_ = plat::Event::Create(false, false);
    // Without the wake socket a stop just takes up to one reader step.
    readerWake_ = plat::SocketWakeCreate();
    readerReadiness_.reset(new (std::nothrow) plat::SocketReadiness());
    if (!dataReady_ || !readCancel_ || !roomForData_) {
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
    if (plat::WaitOne(readerThread, stopReaderMs_) != 0) {
        // Its wait has been woken, so it is only late, never blocked. It may
        // be inside a receive or the inbox lock: it is not ended from outside, and
        // what it uses stays open until it has ended.
        readerLate_ = true;
        return;
    }
    readerLate_ = false;
    ReleaseReaderObjects();
}

void CSerial::ReleaseReaderObjects() {
    readerThread.Close();
    dataReady_.Close();
    readCancel_.Close();
    roomForData_.Close();
    readerReadiness_.reset();
    if (readerWake_ >= 0) plat::SocketClose(readerWake_);
    readerWake_ = -1;
}

void CSerial::Dispose(std::unique_ptr<CSerial> serial) {
    if (!serial || !serial->readerLate_) return;  // destroyed here, as usual
    std::shared_ptr<ReaderHandOver> handOver = serial->handOver_;
    // Whoever comes second destroys it: the reader when it ends, or we when
    // it ended in the meantime.
    handOver->orphan = std::move(serial);
    if (handOver->exit.exchange(ReaderHandOver::kHandedOver) == ReaderHandOver::kEnded) handOver->orphan.reset();
}

unsigned CSerial::ReaderMain(void* arg) {
    std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(arg));
    const std::shared_ptr<ReaderHandOver> handOver = start->handOver;
    start->serial->RunReader();
    if (handOver->exit.exchange(ReaderHandOver::kEnded) == ReaderHandOver::kHandedOver) {
        // Our owner gave up waiting for us and left us the object: it goes
        // when this scope ends.
        std::unique_ptr<CSerial> orphan = std::move(handOver->orphan);
        orphan->ReleaseReaderObjects();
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
    if (RestWhileTheReadingThreadReceives()) return -2;
    ops->abortRead = 0;
    // Every reason to look up (a hand-over asked, a cancel, the stop) comes
    // through the wake socket: no wake-up of its own while the line is quiet.
    if (ReceivesOnAnyThread()) return ReceiveOnSocket(plat::kInfinite) > 0 ? 0 : -2;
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
    while ((received == static_cast<int>(kReaderChunkMax) || received == kDeviceChunkBytes) && !stopReader &&
           !peerClosed_ && !ops->abortRead && !QueueFull())
        received = ops->ReadChunk(kReaderChunkMax);
    return 0;
}

bool CSerial::RestWhileTheReadingThreadReceives() {
    bool wake;
    {
        plat::CriticalSectionLock lock(lock_);
        if (receiver_ == Receiver::kReader) return false;
        const bool handing = receiver_ == Receiver::kHandingOver;
        receiver_ = Receiver::kReadingThread;
        // A reading thread waiting for the hand-over goes on to the socket.
        wake = handing && waiters_ > 0;
    }
    if (wake) dataReady_.Release();
    // Nothing more to do until stopped (StopReader sets the event) or given
    // the receive back (ExpectManyReplies): no wake-up of its own, so an
    // idle session costs no CPU. A connection that ends meanwhile is the
    // reading thread's to see; the close stops the reader as always.
    plat::WaitOne(roomForData_, plat::kInfinite);
    return true;
}

bool CSerial::QueueFull() {
    plat::CriticalSectionLock lock(lock_);
    return InboxFullLocked();
}

bool CSerial::PauseWhileFull() {
    {
        plat::CriticalSectionLock lock(lock_);
        if (!InboxFullLocked()) return false;
        readerPaused_ = true;
    }
    plat::WaitOne(roomForData_, kReaderStepMs);
    return true;
}
