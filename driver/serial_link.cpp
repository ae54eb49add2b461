/*
 * Adapts the driver's CSerial to the link interface the protocol client reads and writes through.
 * Peeking leaves bytes in place until a separate consume call, and waiting turns an absolute
 * deadline into a relative time-out. Without a CSerial, peeks and cancel counts give 0 and waits
 * fail at once.
 */
#include "driver/serial_link.h"

#include <algorithm>

#include "platform/sync.h"
#include "rsp/gdb_protocol.h"
#include "transport/serial.h"

namespace {

// The pointer is borrowed from the cell, so callers use it within one call and never store it.
CSerial* CurrentSerial(SerialCell* cell) { return cell ? cell->serial.get() : nullptr; }

}  // namespace

int SerialLink::PeekReceived(const uint8_t** bytes) {
    CSerial* serial = CurrentSerial(cell_);
    return serial ? serial->Peek(bytes) : 0;
}

int SerialLink::PeekArrived(const uint8_t** bytes) {
    CSerial* serial = CurrentSerial(cell_);
    return serial ? serial->PeekArrived(bytes) : 0;
}

void SerialLink::ConsumeReceived(int count) {
    if (CSerial* serial = CurrentSerial(cell_)) serial->Consume(count);
}

int SerialLink::WaitForBytes(uint64_t deadlineMs) {
    CSerial* serial = CurrentSerial(cell_);
    if (!serial) return RSP_READ_ERROR;
    int wait = plat::kInfinite;
    if (deadlineMs != RSP_NO_DEADLINE) {
        const uint64_t now = plat::MonotonicMs();
        // A deadline already past still polls once, so bytes that have arrived win over a
        // time-out.
        if (now >= deadlineMs) {
            const uint8_t* at = nullptr;
            return serial->PeekArrived(&at) > 0 ? RSP_BYTES_READY : RSP_READ_TIMEOUT;
        }
        // With deadline 5000 and now 4200 this waits 800 ms; the cap keeps the cast to int from
        // overflowing.
        wait = static_cast<int>(std::min<uint64_t>(deadlineMs - now, 0x7FFFFFFF));
    }
    switch (serial->WaitForBytes(wait)) {
    case SERIAL_BYTES: return RSP_BYTES_READY;
    case SERIAL_TIMEOUT: return RSP_READ_TIMEOUT;
    default: return RSP_READ_ERROR;
    }
}

bool SerialLink::Write(const void* data, int length) {
    CSerial* serial = CurrentSerial(cell_);
    // CSerial reports success as 0, the link as true.
    return serial && serial->Write(data, length) == 0;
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

bool SerialLink::MayPipeline() const {
    CSerial* serial = CurrentSerial(cell_);
    return serial && serial->Transport() && serial->Transport()->KeepsRequestsInFlight();
}

void SerialLink::ExpectManyReplies(bool many) {
    if (CSerial* serial = CurrentSerial(cell_)) serial->ExpectManyReplies(many);
}

void AttachSerialCell(CGDBServerProtocol& protocol, SerialCell* cell) {
    // The link does not own the cell, which must outlive the link's use.
    protocol.SetLink(cell ? std::make_unique<SerialLink>(cell) : nullptr);
}
