// The TCP transport: non-blocking connect with a one-second wait, then one
// socket shared by the reader thread (receiving) and the host threads
// (sending).
#include "transport/tcp_pt.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/output.h"
#include "platform/sync.h"
#include "platform/system_error.h"

namespace {

constexpr long kConnectWaitSeconds = 1;
// As long as the protocol waits for a reply byte.
constexpr int kSendStallMs = 1000;

// Splits milliseconds into whole seconds and the rest in microseconds, so tv_usec stays below one
// million: 1250 ms becomes 1 s and 250000 us.
timeval ToTimeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// After the transport's own text, the line a user can act on: what failed,
// where, the system's reason and what to check.
void ReportConnectFailure(const char* host, uint16_t port, const std::string& reason, const char* check) {
    OutputMessage("cannot connect to %s:%u: %s; %s", host, static_cast<unsigned>(port), reason.c_str(), check);
}

const char* const kIsTheServerRunning = "is the GDB server running?";

}  // namespace

int CTcpPt::Open(const void* params) {
    const auto* address = static_cast<const TcpAddr*>(params);
    if (!address || !owner) return -1;
    if (!plat::SocketLibraryStart()) return -1;

    // The copy takes at most 260 bytes and adds its own NUL, so a record whose host field is
    // filled to the end without one still gives a proper string.
    char host[sizeof address->host];
    const size_t length = strnlen(address->host, sizeof host - 1);
    std::memcpy(host, address->host, length);
    host[length] = '\0';
    if (!host[0]) std::strcpy(host, "localhost");

    const uint16_t port = static_cast<uint16_t>(address->port & 0xFFFF);
    uint32_t ip = 0;
    if (!plat::ResolveHostIPv4(host, &ip)) {
        OutputMessage("CTcpPt::Open : gethostbyname Error");
        ReportConnectFailure(host, port, "the host name is not known", "check the address (gsaddr) in the settings");
        return -1;
    }
    // The socket goes into the owner's slot at once, so the later failure paths can all undo it
    // through Close().
    owner->fd = plat::SocketCreateTcp();
    if (owner->fd >= 0 && !plat::FdFitsSet(owner->fd)) {
        // The reader's readiness wait could not hold it.
        plat::SocketClose(owner->fd);
        // With -1 here, a descriptor too large for an fd_set joins the failure branch below.
        owner->fd = -1;
    }
    if (owner->fd < 0) {
        const int error = plat::SocketLastError();
        owner->fd = -1;
        OutputMessage("CTcpPt::Open : socket Error");
        ReportConnectFailure(host, port, "no socket: " + plat::SocketErrorText(error),
                             "close other programs and try again");
        return -1;
    }
    const plat::SocketFd s = owner->fd;
    // Must come before the connect, which would otherwise block for as long as the system likes.
    // The mode stays on afterwards: WriteChunk and ReadChunk both count on would-block results.
    plat::SocketSetNonBlocking(s, true);

    const int connected = plat::SocketConnect(s, ip, port);
    if (connected == plat::kConnectFailed) {
        // Fetched before Close(), since closing the socket may overwrite the last error.
        const int error = plat::SocketLastError();
        Close();
        OutputMessage("CTcpPt::Open : connect Error");
        ReportConnectFailure(host, port, plat::SocketErrorText(error), kIsTheServerRunning);
        return -1;
    }
    // A connect that finished at once skips the wait and goes straight to the pending-error check.
    if (connected == plat::kConnectPending) {
        fd_set readSet;
        fd_set writeSet;
        fd_set exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        // All three sets are needed: a finished connect makes the socket writable, while a refused
        // one shows up in the except set on Windows and as readable or writable on POSIX systems.
        plat::FdSetAdd(s, &readSet);
        plat::FdSetAdd(s, &writeSet);
        plat::FdSetAdd(s, &exceptSet);
        timeval wait{kConnectWaitSeconds, 0};
        const int ready = plat::SocketSelect(s + 1, &readSet, &writeSet, &exceptSet, &wait);
        if (ready <= 0) {
            // A time-out (ready == 0) leaves no system error to read, so it gets its own message
            // below.
            const int error = ready < 0 ? plat::SocketLastError() : 0;
            Close();
            OutputMessage("CTcpPt::Open : select Error");
            if (ready == 0)
                ReportConnectFailure(host, port, "no answer within 1 s",
                                     "is the GDB server running, and is the address (gsaddr) right?");
            else
                ReportConnectFailure(host, port, plat::SocketErrorText(error), kIsTheServerRunning);
            return -1;
        }
    }
    // Readiness only says that the attempt is over. The socket's pending error tells whether it
    // succeeded, and a nonzero value is the reason for the refusal.
    int error = 0;
    if (!plat::SocketPendingError(s, &error) || error != 0) {
        // Still 0 here means the query itself failed, so the reason is the last socket error
        // instead.
        if (error == 0) error = plat::SocketLastError();
        Close();
        OutputMessage("CTcpPt::Open : getsockopt Error");
        ReportConnectFailure(host, port, plat::SocketErrorText(error), kIsTheServerRunning);
        return -1;
    }
    // Without this, small requests could be held back until earlier data is acknowledged, which
    // slows a request and reply protocol.
    plat::SocketSetNoDelay(s, true);
    return 0;
}

void CTcpPt::Close() {
    // A second call finds -1 and does nothing, so a descriptor number the system has since reused
    // is not closed by mistake.
    if (!owner || owner->fd < 0) return;
    plat::SocketClose(owner->fd);
    owner->fd = -1;
}

int CTcpPt::Write(const void* data, int length) { return WriteAll(data, length); }

int CTcpPt::Flush() {
    if (owner) owner->FreeBlocks();
    return 0;
}

int CTcpPt::FlushInput() { return 0; }

int CTcpPt::ReadChunk(unsigned maxCount) {
    // As much as the reader asks for: a whole reply in one receive, straight
    // into the owner's buffer.
    if (!owner) return 0;
    int room = 0;
    uint8_t* into = owner->ReceiveSpace(&room);
    // Limited by both the request and the free room: asked for 16384 with 4096 free, it receives
    // 4096.
    const int wanted = static_cast<int>(std::min<unsigned>(maxCount, static_cast<unsigned>(room)));
    if (!into || wanted == 0) return 0;
    const int received = plat::SocketRecv(owner->fd, into, wanted);
    if (plat::SocketReadiness* readiness = owner->ReaderReadiness()) readiness->Received();
    if (received > 0) {
        owner->CommitReceived(received);
        return received;
    }
    // End of stream, or an error that is not just a spurious readiness.
    if (received == 0 || (!plat::SocketLastErrorWouldBlock() && !plat::SocketLastErrorInterrupted()))
        owner->EndOfStream();
    // A would-block or interrupted receive comes out negative with the stream still open;
    // ReaderStep takes it as no data and goes round again.
    return received;
}

// May send only part of the data; WriteAll calls again for the rest.
int CTcpPt::WriteChunk(const void* data, int length) {
    if (!owner || owner->fd < 0) return -1;
    if (length <= 0) return 0;
    const plat::SocketFd s = owner->fd;
    uint64_t deadline = 0;
    for (;;) {
        const int sent = plat::SocketSend(s, data, length);
        if (sent >= 0) return sent;
        if (!plat::SocketLastErrorWouldBlock() && !plat::SocketLastErrorInterrupted()) return -1;
        // The send buffer is full: a server that reads again within a reply
        // time-out gets the bytes.
        const uint64_t now = plat::MonotonicMs();
        // Set once, at the first send that finds no room, so all retries share one limit. If that
        // happens at 5000 ms the deadline is 6000, and a retry at 5400 waits at most 600 ms more.
        if (deadline == 0) deadline = now + kSendStallMs;
        if (now >= deadline) return -1;
        fd_set writeSet;
        FD_ZERO(&writeSet);
        plat::FdSetAdd(s, &writeSet);
        timeval wait = ToTimeval(static_cast<int>(deadline - now));
        // A wait that times out is not a failure yet: the loop tries one more send before the
        // deadline check gives up.
        if (plat::SocketSelect(s + 1, nullptr, &writeSet, nullptr, &wait) < 0 &&
            !plat::SocketLastErrorInterrupted())
            return -1;
    }
}

void CTcpPt::GetWaitHandles(const plat::Handle**, const plat::Handle**) {}

void CTcpPt::EndWait() {}

int CTcpPt::Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, timeval* timeout) {
    const plat::SocketFd wake = owner ? owner->ReaderWakeSocket() : -1;
    plat::SocketReadiness* readiness = owner ? owner->ReaderReadiness() : nullptr;
    if (readiness && readSet && !writeSet && owner->fd >= 0 && plat::FdSetHas(owner->fd, readSet))
        return ReaderWait(readiness, readSet, exceptSet, timeout);
    if (wake < 0 || !readSet) return plat::SocketSelect(nfds, readSet, writeSet, exceptSet, timeout);
    plat::FdSetAdd(wake, readSet);
    // The first argument must exceed the highest descriptor watched: with nfds 8 and wake socket 9
    // it becomes 10.
    int ready = plat::SocketSelect(std::max(nfds, wake + 1), readSet, writeSet, exceptSet, timeout);
    if (ready > 0 && plat::FdSetHas(wake, readSet)) {
        // The caller must not see the wake socket. If it alone was ready, the count drops from 1
        // to 0 and looks like a time-out, so the caller returns to its own checks.
        plat::FdSetRemove(wake, readSet);
        --ready;
    }
    return ready;
}

int CTcpPt::ReaderWait(plat::SocketReadiness* readiness, fd_set* readSet, fd_set* exceptSet, timeval* timeout) {
    // The reader's wait, on its socket alone: the same answer as select()
    // (the socket in the read set when it is ready), but cheaper on Windows.
    const int timeoutMs =
        timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
    // A null timeout has become -1, a wait without limit; one second has become 1000.
    const int ready = readiness->Wait(owner->fd, owner->ReaderWakeSocket(), timeoutMs);
    if (ready < 0) return -1;
    const plat::SocketFd s = owner->fd;
    // The sets still hold what the caller asked for, so they are emptied first and, as with
    // select(), name only what is ready.
    FD_ZERO(readSet);
    if (exceptSet) FD_ZERO(exceptSet);
    if (!(ready & plat::SocketReadiness::kReady)) return 0;
    plat::FdSetAdd(s, readSet);
    return 1;
}
