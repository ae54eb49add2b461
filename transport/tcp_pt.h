// CTcpPt: the transport over one TCP stream socket, the only kind the driver
// selects. The socket lives in the owner's fd; the object has no state of its
// own.
#pragma once

#include "transport/transport.h"

class CTcpPt : public CSerOpsBase {
public:
    CTcpPt() : CSerOpsBase("tcp") {}

    // Connects to the TcpAddr's host (empty: "localhost") and the low 16 bits
    // of its port, waiting at most one second for the server. 0 or -1.
    int Open(const void* params) override;
    void Close() override;
    int Write(const void* data, int length) override;
    // Drops every queued byte.
    int Flush() override;
    int FlushInput() override;
    int ReadChunk(unsigned maxCount) override;
    // One send; when the send buffer is full, waits up to a reply time-out
    // for room. The count sent, or -1.
    int WriteChunk(const void* data, int length) override;
    void GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) override;
    void EndWait() override;
    // The socket library's select; the owner's reader wake is watched too
    // and never counted. The reader's own wait (the socket in the read set,
    // no write set) goes through the owner's readiness wait instead, which
    // answers the same at a lower price on Windows.
    int Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, timeval* timeout) override;
    bool KeepsRequestsInFlight() const override { return true; }
    bool ReceivesOnAnyThread() const override { return true; }

private:
    int ReaderWait(plat::SocketReadiness* readiness, fd_set* readSet, fd_set* exceptSet, timeval* timeout);
};
