// A module for the late-reader test: the transport layer and the platform
// layer of the driver, built into a library of their own with one transport
// whose readiness wait the test holds, so that a reader can be made late on
// purpose and the module unloaded under it. Never part of the driver.
#include <memory>
#include <new>

#include "platform/net.h"
#include "tests/host/late_reader_gate.h"
#include "tests/support/serial_seam.h"
#include "transport/serial.h"

#if defined(_WIN32)
#define LATE_READER_EXPORT extern "C" __declspec(dllexport)
#else
#define LATE_READER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// An idle socket for the owner's fd; its readiness wait first waits for the
// gate, then behaves as any wait: the owner's wake or the reader's step.
class HeldTransport : public CSerOpsBase {
public:
    explicit HeldTransport(const LateReaderGate& gate) : CSerOpsBase("held"), gate_(gate) {}
    int Open(const void*) override {
        owner->fd = plat::SocketCreateTcp();
        return owner->fd >= 0 ? 0 : -1;
    }
    void Close() override {
        if (owner->fd < 0) return;
        plat::SocketClose(owner->fd);
        owner->fd = -1;
        gate_.closed(gate_.context);
    }
    int Write(const void* data, int length) override { return WriteAll(data, length); }
    int Flush() override { return 0; }
    int FlushInput() override { return 0; }
    int ReadChunk(unsigned) override { return 0; }
    int WriteChunk(const void*, int length) override { return length; }
    void GetWaitHandles(const plat::Handle**, const plat::Handle**) override {}
    void EndWait() override {}
    int Select(int, fd_set*, fd_set*, fd_set*, timeval* timeout) override {
        gate_.hold(gate_.context);
        const plat::SocketFd wake = owner->ReaderWakeSocket();
        if (wake < 0) return 0;
        fd_set wakeSet;
        FD_ZERO(&wakeSet);
        plat::FdSetAdd(wake, &wakeSet);
        plat::SocketSelect(wake + 1, &wakeSet, nullptr, nullptr, timeout);
        return 0;
    }

private:
    const LateReaderGate gate_;
};

SerialCell cell;

}  // namespace

LATE_READER_EXPORT int LateReaderOpen(const LateReaderGate* gate, int stopTimeMs) {
    if (!gate || cell.serial || !plat::SocketLibraryStart()) return -1;
    std::unique_ptr<CSerial> serial(new (std::nothrow) CSerial());
    std::unique_ptr<HeldTransport> transport(new (std::nothrow) HeldTransport(*gate));
    if (serial && transport) {
        SerialTestSeam::SetStopTime(*serial, stopTimeMs);
        transport->owner = serial.get();
        if (transport->Open(nullptr) == 0) {
            SerialTestSeam::SetTransport(*serial, std::move(transport));
            if (serial->StartReader()) {
                cell.serial = std::move(serial);
                return 0;
            }
        }
    }
    plat::SocketLibraryStop();
    return -1;
}

LATE_READER_EXPORT void LateReaderClose() {
    if (!cell.serial) return;
    CloseTransport(&cell);
    plat::SocketLibraryStop();
}
