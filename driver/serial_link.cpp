#include "driver/serial_link.h"

#include <algorithm>

#include "platform/sync.h"
#include "rsp/gdb_protocol.h"
#include "transport/serial.h"

namespace {

CSerial* CurrentSerial(SerialCell* cell) { return cell ? cell->serial.get() : nullptr; }

}  // namespace

int SerialLink::Read(uint64_t deadlineMs) {
    for (;;) {
        CSerial* serial = CurrentSerial(cell_);
        if (!serial) return RSP_READ_ERROR;
        uint8_t byte = 0;
        if (serial->TakeStaged(&byte)) return byte;
        int wait = plat::kInfinite;
        if (deadlineMs != RSP_NO_DEADLINE) {
            const uint64_t now = plat::MonotonicMs();
            wait = now >= deadlineMs ? 0 : static_cast<int>(std::min<uint64_t>(deadlineMs - now, 0x7FFFFFFF));
        }
        // CSerial reports "signalled but nothing queued" as 0: asking again
        // with the time left keeps the wait within the deadline.
        const int r = serial->ReadStaged(&byte, wait);
        if (r == 1) return byte;
        if (r == -2) return RSP_READ_TIMEOUT;
        if (r != 0) return RSP_READ_ERROR;
        if (deadlineMs != RSP_NO_DEADLINE && plat::MonotonicMs() >= deadlineMs) return RSP_READ_TIMEOUT;
    }
}

bool SerialLink::Write(const void* data, int length) {
    CSerial* serial = CurrentSerial(cell_);
    return serial && serial->transport && serial->Write(data, length) == 0;
}

bool SerialLink::WriteSoon(const void* data, int length) {
    CSerial* serial = CurrentSerial(cell_);
    return serial && serial->WriteSoon(data, length);
}

uint32_t SerialLink::CancelRead() {
    CSerial* serial = CurrentSerial(cell_);
    return serial ? serial->CancelRead() : 0;
}

uint32_t SerialLink::CancelGeneration() const {
    CSerial* serial = CurrentSerial(cell_);
    return serial ? serial->CancelGeneration() : 0;
}

void SerialLink::HonourCancelsThrough(uint32_t generation) {
    if (CSerial* serial = CurrentSerial(cell_)) serial->HonourCancelsThrough(generation);
}

int SerialLink::PeekReceived(const uint8_t** bytes) {
    CSerial* serial = CurrentSerial(cell_);
    return serial ? serial->PeekStaged(bytes) : 0;
}

void SerialLink::ConsumeReceived(int count) {
    if (CSerial* serial = CurrentSerial(cell_)) serial->ConsumeStaged(count);
}

bool SerialLink::BytesSoon() {
    CSerial* serial = CurrentSerial(cell_);
    return serial && serial->BytesSoon();
}

bool SerialLink::MayPipeline() const {
    CSerial* serial = CurrentSerial(cell_);
    return serial && serial->transport && serial->transport->KeepsRequestsInFlight();
}

void AttachSerialCell(CGDBServerProtocol& protocol, SerialCell* cell) {
    protocol.SetLink(cell ? std::make_unique<SerialLink>(cell) : nullptr);
}
