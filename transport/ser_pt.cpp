// The serial-port transport. Reads never wait: the port's time-outs make a
// read return with what is queued, and the reader learns that something is
// queued from the received-character event.
#include "transport/ser_pt.h"

#include <algorithm>
#include <new>
#include <string>

#include "platform/device_fd.h"
#include "transport/handle_select.h"

namespace {

constexpr int kChunkBytes = 512;

plat::SerialLineSettings LineSettings(const SerialParams& params) {
    plat::SerialLineSettings line;
    line.baudRate = static_cast<uint32_t>(params.baudRate);
    line.dataBits = static_cast<uint8_t>(params.dataBits & 0xFF);
    line.stopBits = static_cast<uint8_t>(params.stopBits & 0xFF);
    line.parity = static_cast<uint8_t>(params.parity & 0xFF);
    return line;
}

bool ConfigurePort(int fd, const SerialParams& params) {
    return plat::SerialPortSetEventMask(fd, plat::kCommEventRxChar) && plat::SerialPortSetReturnAtOnceTimeouts(fd) &&
           plat::SerialPortSetQueueSizes(fd, CSerPt::kQueueBytes, CSerPt::kQueueBytes) &&
           plat::SerialPortSetLine(fd, LineSettings(params));
}

std::unique_ptr<CommState> CreateCommState(int fd) {
    std::unique_ptr<CommState> state(new (std::nothrow) CommState);
    if (!state) return nullptr;
    state->overlapped = plat::CommEventWait::Create(fd);
    state->exceptEvent = plat::Event::Create(true, false);
    if (!state->overlapped || !state->exceptEvent) return nullptr;
    return state;
}

}  // namespace

CommState* CSerPt::State() const { return owner ? dynamic_cast<CommState*>(owner->state.get()) : nullptr; }

int CSerPt::Open(const void* params) {
    const auto* serialParams = static_cast<const SerialParams*>(params);
    if (!serialParams || !owner) return -1;
    const std::string name = plat::SerialPortName(serialParams->port);
    const int fd = plat::SerialPortOpen(name.c_str());
    if (fd < 0) return -1;
    std::unique_ptr<CommState> state;
    // The reader's readiness wait keeps the descriptor in a descriptor set.
    if (plat::FdFitsSet(fd) && ConfigurePort(fd, *serialParams)) state = CreateCommState(fd);
    if (!state) {
        plat::DescriptorClose(fd);
        owner->fd = -1;
        return -1;
    }
    owner->fd = fd;
    owner->state = std::move(state);
    return 0;
}

void CSerPt::Close() {
    if (!owner) return;
    CommState* state = State();
    if (owner->fd >= 0) plat::DescriptorCancelIo(owner->fd);
    if (state) {
        // The wait writes into its record until it has ended.
        if (state->overlapped) state->overlapped->Cancel();
        state->overlapped.reset();
        state->exceptEvent.Close();
    }
    if (owner->fd >= 0) {
        plat::DescriptorClose(owner->fd);
        owner->fd = -1;
        owner->state.reset();
    }
}

int CSerPt::Write(const void* data, int length) { return WriteAll(data, length); }

int CSerPt::Flush() { return owner && plat::SerialPortPurgeTransmit(owner->fd) ? 0 : -1; }

int CSerPt::FlushInput() { return owner && plat::SerialPortPurgeReceive(owner->fd) ? 0 : -1; }

int CSerPt::ReadChunk(unsigned maxCount) {
    CommState* state = State();
    if (!state || owner->fd < 0) return -1;
    if (state->inProgress) {
        // Select has reported the event, so this does not wait; without it
        // the pending wait is left alone and only what is queued is read.
        const plat::Event& readReady = state->overlapped->event();
        if (plat::WaitOne(readReady, 0) == 0) {
            state->lastMask = state->overlapped->Finish();
            state->inProgress = 0;
            readReady.Reset();
        }
    }
    uint8_t buffer[kChunkBytes];
    const int wanted = static_cast<int>(std::min<unsigned>(maxCount, kChunkBytes));
    if (wanted == 0) return 0;
    const int received = plat::SerialPortRead(owner->fd, buffer, wanted);
    if (received <= 0) return received < 0 ? -1 : 0;
    owner->PushChunk(buffer, received);
    return received;
}

int CSerPt::WriteChunk(const void* data, int length) {
    if (!owner || owner->fd < 0) return -1;
    if (length <= 0) return 0;
    return plat::SerialPortWrite(owner->fd, data, length);
}

void CSerPt::GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) {
    CommState* state = State();
    if (!state || owner->fd < 0) return;
    const plat::Event& readReady = state->overlapped->event();
    if (readEvent) *readEvent = &readReady;
    if (exceptEvent) *exceptEvent = &state->exceptEvent;
    if (state->inProgress) return;
    // Setting the mask again drops a received-character indication left
    // from bytes that have been read since.
    const int fd = owner->fd;
    plat::SerialPortSetEventMask(fd, plat::kCommEventNone);
    plat::SerialPortSetEventMask(fd, plat::kCommEventRxChar);
    if (plat::SerialPortQueuedInput(fd) > 0) {
        readReady.Set();
        return;
    }
    state->inProgress = 1;
    readReady.Reset();
    state->lastMask = kMaskPending;
    uint32_t mask = 0;
    switch (state->overlapped->Start(&mask)) {
        case plat::CommEventWait::kCompleted:
            state->lastMask = mask;
            readReady.Set();
            break;
        case plat::CommEventWait::kPending:
            break;
        case plat::CommEventWait::kStartFailed:
            // Stays in progress and unsignalled: the reader's waits time out
            // until the transport is closed.
            break;
    }
}

void CSerPt::EndWait() {}

int CSerPt::Select(int nfds, fd_set* readSet, fd_set*, fd_set* exceptSet, timeval* timeout) {
    return HandleSelect(*this, nfds, readSet, exceptSet, timeout, false);
}
