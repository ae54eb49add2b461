// CSerPt: the transport over a serial (COM) port with overlapped I/O and the
// port's received-character event (kind 0, "hardwire"). The port lives in the
// owner's fd (a run-time library descriptor wrapping the port's handle), its
// CommState in the owner's state. How ports are named and served on each
// system is told in platform/serial_port.h.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/serial_port.h"
#include "platform/sync.h"
#include "transport/transport.h"

struct CommState : TransportState {
    // 1 while a received-character wait started by GetWaitHandles is pending.
    int32_t inProgress = 0;
    // The overlapped record of the pending wait; its event (manual reset) is
    // the read-ready event handed out by GetWaitHandles.
    std::unique_ptr<plat::CommEventWait> overlapped;
    // The mask the last wait reported; 0xFFFFFFFE while one is pending.
    uint32_t lastMask = 0;
    // Manual reset, never signalled: the exception event handed out.
    plat::Event exceptEvent;
};

class CSerPt : public CSerOpsBase {
public:
    CSerPt() : CSerOpsBase("hardwire") {}

    // Opens port SerialParams::port and applies its line settings. 0 or -1;
    // on failure the port is closed again and fd stays -1.
    int Open(const void* params) override;
    void Close() override;
    int Write(const void* data, int length) override;
    // Clears the transmit queue; 0 or -1.
    int Flush() override;
    // Clears the receive buffer; 0 or -1.
    int FlushInput() override;
    // Finishes a wait that Select reported, then reads what the input queue
    // holds (at most 512 bytes) and queues it. The count, 0 or -1.
    int ReadChunk(unsigned maxCount) override;
    // One overlapped write of all bytes; the count or -1.
    int WriteChunk(const void* data, int length) override;
    // Hands out the read-ready and exception events and arms the wait:
    // signalled at once when bytes are queued already, else a port-event
    // wait is started (or the pending one continues).
    void GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) override;
    void EndWait() override;
    int Select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, timeval* timeout) override;

    // The queues asked of the port.
    static constexpr uint32_t kQueueBytes = 4096;
    // lastMask while a wait is pending.
    static constexpr uint32_t kMaskPending = 0xFFFFFFFE;

private:
    CommState* State() const;
};
