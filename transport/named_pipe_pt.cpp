// The named-pipe transport: blocking pipe I/O, readiness by a watcher thread
// that polls the pipe for available bytes during the reader's waits.
#include "transport/named_pipe_pt.h"

#include <algorithm>
#include <new>

#include "platform/device_fd.h"
#include "platform/named_pipe.h"
#include "transport/handle_select.h"

namespace {

constexpr int kChunkBytes = 512;

}  // namespace

PipeWatch* CNamedPipePt::State() const { return owner ? dynamic_cast<PipeWatch*>(owner->state.get()) : nullptr; }

bool CNamedPipePt::WatcherSetUp() const {
    PipeWatch* watch = State();
    return watch && watch->readReady;
}

int CNamedPipePt::Open(const void* params) {
    const char* path = static_cast<const char*>(params);
    if (!path || !owner) return -1;
    const int fd = plat::PipeOpen(path, kFreeInstanceWaitMs);
    if (fd < 0) return -1;
    std::unique_ptr<PipeWatch> watch(new (std::nothrow) PipeWatch);
    owner->fd = fd;
    // The reader's readiness wait keeps the descriptor in a descriptor set.
    if (!watch || !plat::FdFitsSet(fd) || !StartWatcher(watch.get())) {
        plat::DescriptorClose(fd);
        owner->fd = -1;
        return -1;
    }
    PipeWatch* started = watch.get();
    owner->state = std::move(watch);
    started->watcher.Resume();
    return 0;
}

// Creates the watcher suspended, then its events. On failure nothing of it
// remains.
bool CNamedPipePt::StartWatcher(PipeWatch* watch) {
    watch->watcher = plat::Thread::Create(&CNamedPipePt::WatcherMain, this, true);
    if (!watch->watcher) return false;
    watch->startWatch = plat::Event::Create(false, false);
    watch->stopWatch = plat::Event::Create(false, false);
    watch->exitWatch = plat::Event::Create(false, false);
    watch->watcherIdle = plat::Event::Create(true, false);
    watch->readReady = plat::Event::Create(false, false);
    watch->exceptReady = plat::Event::Create(false, false);
    if (watch->startWatch && watch->stopWatch && watch->exitWatch && watch->watcherIdle && watch->readReady &&
        watch->exceptReady)
        return true;
    // The thread has not run yet and finds no state in the owner: it ends
    // at once.
    watch->watcher.Resume();
    plat::WaitOne(watch->watcher, plat::kInfinite);
    *watch = PipeWatch();
    return false;
}

unsigned CNamedPipePt::WatcherMain(void* arg) {
    auto* self = static_cast<CNamedPipePt*>(arg);
    // Read once: Open has stored both before resuming the thread, and Close
    // changes them only after the thread has ended.
    PipeWatch* watch = self->State();
    if (watch) self->Watch(watch, self->owner->fd);
    return 0;
}

void CNamedPipePt::Watch(PipeWatch* watch, int fd) {
    for (;;) {
        watch->watcherIdle.Set();
        if (plat::WaitFirstOf(watch->startWatch, watch->exitWatch, plat::kInfinite) != 0) return;
        watch->watcherIdle.Reset();
        for (;;) {
            const int available = plat::PipePeekAvailable(fd);
            if (available < 0) {
                watch->exceptReady.Set();
                break;
            }
            if (available > 0) {
                watch->readReady.Set();
                break;
            }
            if (plat::WaitOne(watch->stopWatch, kPeekIntervalMs) != plat::kWaitTimeout) break;
        }
    }
}

void CNamedPipePt::Close() {
    if (!owner) return;
    if (owner->fd >= 0) plat::DescriptorCancelIo(owner->fd);
    if (WatcherSetUp()) {
        PipeWatch* watch = State();
        EndWait();
        watch->exitWatch.Set();
        plat::WaitOne(watch->watcher, plat::kInfinite);
        *watch = PipeWatch();
    }
    if (owner->fd >= 0) {
        plat::DescriptorClose(owner->fd);
        owner->fd = -1;
        owner->state.reset();
    }
}

int CNamedPipePt::Write(const void* data, int length) { return WriteAll(data, length); }

int CNamedPipePt::Flush() { return 0; }

int CNamedPipePt::FlushInput() { return 0; }

int CNamedPipePt::ReadChunk(unsigned maxCount) {
    if (!owner || !plat::DescriptorHasHandle(owner->fd)) return -1;
    const int available = plat::PipePeekAvailable(owner->fd);
    if (available < 0) {
        // The server has closed the pipe: nothing more can come, and the
        // watcher would report the same at once in every further wait.
        owner->EndOfStream();
        return -1;
    }
    uint8_t buffer[kChunkBytes];
    const int wanted = std::min({static_cast<int>(std::min<unsigned>(maxCount, kChunkBytes)), available, kChunkBytes});
    if (wanted <= 0) return 0;
    // Never more than is available, so the read does not block.
    const int received = plat::PipeRead(owner->fd, buffer, wanted);
    if (received < 0) {
        owner->EndOfStream();
        return -1;
    }
    if (received == 0) return 0;
    owner->PushChunk(buffer, received);
    return received;
}

int CNamedPipePt::WriteChunk(const void* data, int length) {
    if (!owner || !plat::DescriptorHasHandle(owner->fd)) return -1;
    if (length <= 0) return 0;
    const int written = plat::PipeWrite(owner->fd, data, length);
    return written < 0 ? -1 : written;
}

void CNamedPipePt::GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) {
    if (!WatcherSetUp()) return;
    PipeWatch* watch = State();
    if (readEvent) *readEvent = &watch->readReady;
    if (exceptEvent) *exceptEvent = &watch->exceptReady;
    watch->readReady.Reset();
    watch->exceptReady.Reset();
    watch->stopWatch.Reset();
    watch->startWatch.Set();
}

void CNamedPipePt::EndWait() {
    if (!WatcherSetUp()) return;
    PipeWatch* watch = State();
    watch->stopWatch.Set();
    plat::WaitOne(watch->watcherIdle, plat::kInfinite);
}

int CNamedPipePt::Select(int nfds, fd_set* readSet, fd_set*, fd_set* exceptSet, timeval* timeout) {
    return HandleSelect(*this, nfds, readSet, exceptSet, timeout, true);
}
