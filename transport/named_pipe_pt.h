// CNamedPipePt: the transport over the client end of a named pipe (kind 2,
// "NamedPipe"), used with plain blocking I/O. The pipe lives in the owner's
// fd (a run-time library descriptor wrapping the pipe handle), its PipeWatch
// in the owner's state. What stands for a named pipe on each system is told
// in platform/named_pipe.h (POSIX: a Unix-domain stream socket at the path).
//
// Readiness comes from a watcher thread: while the reader waits, the watcher
// peeks at the pipe every 10 ms and signals readReady when bytes are there,
// or exceptReady when the pipe cannot be peeked (the server closed it).
#pragma once

#include "platform/sync.h"
#include "transport/transport.h"

struct PipeWatch : TransportState {
    plat::Event readReady;    // auto reset: the pipe holds data
    plat::Event exceptReady;  // auto reset: the pipe cannot be peeked
    plat::Event startWatch;   // auto reset: begin a watch cycle
    plat::Event stopWatch;    // auto reset: end the current cycle
    plat::Event exitWatch;    // auto reset: end the watcher
    plat::Event watcherIdle;  // manual reset: signalled outside watch cycles
    plat::Thread watcher;
};

class CNamedPipePt : public CSerOpsBase {
public:
    CNamedPipePt() : CSerOpsBase("NamedPipe") {}

    // Connects to the pipe at the NUL-terminated path, waiting up to
    // kFreeInstanceWaitMs for a free instance (a pipe that does not exist
    // fails at once), and starts the watcher. 0 or -1.
    int Open(const void* params) override;
    // Ends the watcher, then closes the pipe.
    void Close() override;
    int Write(const void* data, int length) override;
    int Flush() override;
    int FlushInput() override;
    // Reads what the pipe holds (at most 512 bytes) without blocking and
    // queues it. The count, 0, or -1 when the pipe is gone (the owner is
    // then told that the stream has ended).
    int ReadChunk(unsigned maxCount) override;
    // One blocking write; the count or -1.
    int WriteChunk(const void* data, int length) override;
    // Hands out readReady and exceptReady and starts a watch cycle.
    void GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) override;
    // Ends the watch cycle and waits until the watcher is idle.
    void EndWait() override;
    int Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, timeval* timeout) override;

    // As long as the TCP transport waits for its server: a pipe whose every
    // instance stays busy that long is treated as unreachable.
    static constexpr int kFreeInstanceWaitMs = 1000;
    // The watcher's pause between two peeks in a watch cycle.
    static constexpr int kPeekIntervalMs = 10;

private:
    PipeWatch* State() const;
    bool WatcherSetUp() const;
    static unsigned WatcherMain(void* arg);
    void Watch(PipeWatch* watch, int fd);
    bool StartWatcher(PipeWatch* watch);
};
