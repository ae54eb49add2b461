// The test seam of CSerial: its private state as tests need to see or set
// it, in one place.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "transport/serial.h"

class SerialTestSeam {
public:
    // A transport without a reader thread (an in-memory connection): the
    // objects the reader would make are made, so that reads work on the
    // bytes the test queues with PushChunk.
    static void AttachWithoutReader(CSerial& serial, std::unique_ptr<CSerOpsBase> transport) {
        transport->owner = &serial;
        serial.transport = std::move(transport);
        serial.dataReady_ = plat::Semaphore::Create(0, 1);
        serial.readCancel_ = plat::Event::Create(true, false);
    }
    static CSerOpsBase* Transport(CSerial& serial) { return serial.transport.get(); }
    // An opened transport of the test's own, before StartReader.
    static void SetTransport(CSerial& serial, std::unique_ptr<CSerOpsBase> transport) {
        serial.transport = std::move(transport);
    }
    // Received bytes not yet handed to the reading side, and all of them.
    static size_t QueuedBytes(CSerial& serial) {
        plat::CriticalSectionLock lock(serial.lock_);
        return serial.inbox_.size();
    }
    static size_t PendingBytes(CSerial& serial) {
        return QueuedBytes(serial) + (serial.taken_.size() - serial.takenPos_);
    }
    // The bytes received and not yet handed to the reading side.
    static std::string QueuedText(CSerial& serial) {
        plat::CriticalSectionLock lock(serial.lock_);
        return std::string(reinterpret_cast<const char*>(serial.inbox_.data()), serial.inbox_.size());
    }
    // Reading threads now waiting in the kernel for bytes (for the reader's
    // hand-off, or on the socket itself).
    static int Waiters(CSerial& serial) {
        plat::CriticalSectionLock lock(serial.lock_);
        return serial.waiters_ + serial.socketWaiters_;
    }
    // Whether the reading thread has taken the receive over from the reader.
    static bool ReadingThreadReceives(CSerial& serial) {
        plat::CriticalSectionLock lock(serial.lock_);
        return serial.receiver_ == CSerial::Receiver::kReadingThread;
    }
    static bool StopRequested(const CSerial& serial) { return serial.stopReader; }
    // Whether the reader's objects exist (made by StartReader, closed with
    // the reader).
    static bool ReaderObjectsOpen(const CSerial& serial) {
        return static_cast<bool>(serial.readerThread) || static_cast<bool>(serial.dataReady_) ||
               static_cast<bool>(serial.readCancel_);
    }
    static bool ReaderPaused(CSerial& serial) {
        plat::CriticalSectionLock lock(serial.lock_);
        return serial.readerPaused_;
    }
    // How long StopReader waits for the reader before it leaves it late.
    static void SetStopTime(CSerial& serial, int ms) { serial.stopReaderMs_ = ms; }
};
