// The serial-port transport on a pair of pseudo-terminals made with socat and
// reached as COM ports (under Wine through the prefix's dosdevices links):
// bytes both ways, the short and long port names, a port held open, bytes
// already queued when the wait is armed, and Close with a wait pending.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/serial_port.h"
#include "platform/sync.h"
#include "tests/serial/device_fixture.h"
#include "tests/support/serial_seam.h"
#include "transport/ser_pt.h"

namespace {

// The far port of every pair is the near one plus 20.
constexpr int kFarOffset = 20;

std::string Pattern(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

std::string QueuedBytes(CSerial& serial) { return SerialTestSeam::QueuedText(serial); }

bool WriteAll(CSerial& serial, const std::string& bytes) {
    return SerialTestSeam::Transport(serial) && SerialTestSeam::Transport(serial)->Write(bytes.data(), static_cast<int>(bytes.size())) == 0;
}

std::string ExpectedName(int port) {
    // Windows device names, or the comN entries of the link folder.
    if (plat::SerialPortName(1) == "COM1") return port < 10 ? "COM" + std::to_string(port) : "\\\\.\\COM" + std::to_string(port);
    return plat::SerialPortLinkFolder() + "/com" + std::to_string(port);
}

// A pair of ports, the far one opened through a CSerial with its reader.
class PortPair : public ::testing::Test {
protected:
    static constexpr int kNear = 9;

    void SetUp() override {
        QMX_START_PTY_PAIR_OR_SKIP(pair_);
        const SerialParams farParams = SerialAt(kNear + kFarOffset);
        ASSERT_EQ(0, far_.Open(SERIAL_KIND_HARDWIRE, &farParams));
    }

    // Opens the near port without a reader: the test drives the wait.
    void OpenBare() {
        const SerialParams params = SerialAt(kNear);
        port_.owner = &owner_;
        ASSERT_EQ(0, port_.Open(&params));
    }

    CommState* State() { return dynamic_cast<CommState*>(owner_.state.get()); }

    bool WaitQueued(int count) {
        return WaitUntil([&] { return plat::SerialPortQueuedInput(owner_.fd) >= count; });
    }

    PtyPair pair_{kNear, kNear + kFarOffset};
    CSerial far_;
    CSerial owner_;
    CSerPt port_;
};

}  // namespace

// Port 9 goes by the short name, port 10 by the long one; both carry bytes
// both ways through CSerial.
TEST(SerialPort, BytesBothWaysOnShortAndLongNames) {
    for (int port : {9, 10}) {
        PtyPair pair(port, port + kFarOffset);
        QMX_START_PTY_PAIR_OR_SKIP(pair);
        EXPECT_EQ(ExpectedName(port), plat::SerialPortName(port));
        CSerial nearEnd;
        CSerial farEnd;
        const SerialParams nearParams = SerialAt(port);
        const SerialParams farParams = SerialAt(port + kFarOffset);
        ASSERT_EQ(0, nearEnd.Open(SERIAL_KIND_HARDWIRE, &nearParams)) << plat::SerialPortName(port);
        ASSERT_EQ(0, farEnd.Open(SERIAL_KIND_HARDWIRE, &farParams));

        const std::string request = "$m20000000,4#bd";
        ASSERT_TRUE(WriteAll(nearEnd, request));
        EXPECT_EQ(request, ReadBytes(farEnd, request.size())) << "port " << port;

        // Several chunks and blocks, in order.
        const std::string reply = Pattern(2500, static_cast<unsigned>(port));
        ASSERT_TRUE(WriteAll(farEnd, reply));
        EXPECT_EQ(reply, ReadBytes(nearEnd, reply.size())) << "port " << port;
    }
}

namespace {

// A failed Open leaves nothing behind, through CSerial and on the bare
// transport alike.
void ExpectOpenFails(const SerialParams& params, const char* what) {
    CSerial serial;
    EXPECT_EQ(-1, serial.Open(SERIAL_KIND_HARDWIRE, &params)) << what;
    EXPECT_EQ(-1, serial.fd) << what;
    EXPECT_FALSE(SerialTestSeam::Transport(serial)) << what;
    EXPECT_FALSE(serial.state) << what;
    CSerial owner;
    CSerPt port;
    port.owner = &owner;
    EXPECT_EQ(-1, port.Open(&params)) << what;
    EXPECT_EQ(-1, owner.fd) << what;
    EXPECT_FALSE(owner.state) << what;
}

}  // namespace

TEST(SerialPort, PortWithoutADeviceCannotBeOpened) {
    PtyPair pair(9, 9 + kFarOffset);
    QMX_START_PTY_PAIR_OR_SKIP(pair);
    ExpectOpenFails(SerialAt(8), "COM8");
}

TEST(SerialPort, PortHeldByAnotherOpenCannotBeOpened) {
    if (!plat::SerialPortsAreExclusive()) GTEST_SKIP() << "this system (Wine) opens a serial device as often as asked";
    PtyPair pair(9, 9 + kFarOffset);
    QMX_START_PTY_PAIR_OR_SKIP(pair);
    const SerialParams held = SerialAt(9);
    CSerial first;
    ASSERT_EQ(0, first.Open(SERIAL_KIND_HARDWIRE, &held));
    ExpectOpenFails(held, "COM9 held open");
    // The holder still works.
    const SerialParams farParams = SerialAt(9 + kFarOffset);
    CSerial farEnd;
    ASSERT_EQ(0, farEnd.Open(SERIAL_KIND_HARDWIRE, &farParams));
    ASSERT_TRUE(WriteAll(farEnd, "still"));
    EXPECT_EQ("still", ReadBytes(first, 5));
}

TEST_F(PortPair, BytesQueuedBeforeTheWaitAreReportedAtOnce) {
    ASSERT_TRUE(WriteAll(far_, "early"));
    OpenBare();
    ASSERT_TRUE(WaitQueued(5));
    const plat::Handle* readEvent = nullptr;
    const plat::Handle* exceptEvent = nullptr;
    port_.GetWaitHandles(&readEvent, &exceptEvent);
    ASSERT_EQ(&State()->overlapped->event(), readEvent);
    ASSERT_EQ(&State()->exceptEvent, exceptEvent);
    // Signalled without a port event: no wait was started.
    EXPECT_EQ(0, plat::WaitOne(*readEvent, 0));
    EXPECT_EQ(0, State()->inProgress);

    EXPECT_EQ(5, port_.ReadChunk(511));
    EXPECT_EQ("early", QueuedBytes(owner_));
    // An empty input queue: 0 at once.
    EXPECT_EQ(0, port_.ReadChunk(511));
}

// With nothing queued, arming starts a port-event wait that the next bytes
// end; ReadChunk finishes it and takes them.
TEST_F(PortPair, WaitEndsWhenBytesArrive) {
    OpenBare();
    const plat::Handle* readEvent = nullptr;
    const plat::Handle* exceptEvent = nullptr;
    port_.GetWaitHandles(&readEvent, &exceptEvent);
    EXPECT_EQ(1, State()->inProgress);
    ASSERT_TRUE(WriteAll(far_, "x"));
    std::string received;
    const uint64_t deadline = plat::MonotonicMs() + 10000;
    while (received.empty() && plat::MonotonicMs() < deadline) {
        port_.GetWaitHandles(&readEvent, &exceptEvent);  // takes over a pending wait
        if (plat::WaitOne(*readEvent, 1000) != 0) continue;
        port_.ReadChunk(511);
        EXPECT_EQ(0, State()->inProgress);
        received = QueuedBytes(owner_);
    }
    EXPECT_EQ("x", received);
    EXPECT_EQ(plat::kWaitTimeout, plat::WaitOne(*exceptEvent, 0));
}

TEST_F(PortPair, FlushInputDropsTheReceiveBuffer) {
    ASSERT_TRUE(WriteAll(far_, "stale bytes"));
    OpenBare();
    ASSERT_TRUE(WaitQueued(11));
    EXPECT_EQ(0, port_.Flush());
    EXPECT_EQ(0, port_.FlushInput());
    EXPECT_EQ(0, plat::SerialPortQueuedInput(owner_.fd));
    EXPECT_EQ(0, port_.ReadChunk(511));
}

TEST_F(PortPair, CloseWithAWaitPending) {
    OpenBare();
    const plat::Handle* readEvent = nullptr;
    const plat::Handle* exceptEvent = nullptr;
    port_.GetWaitHandles(&readEvent, &exceptEvent);
    ASSERT_EQ(1, State()->inProgress);
    const uint64_t start = plat::MonotonicMs();
    port_.Close();
    EXPECT_LT(plat::MonotonicMs() - start, 5000u);
    EXPECT_EQ(-1, owner_.fd);
    EXPECT_FALSE(owner_.state);
    port_.Close();  // a second Close does nothing
    EXPECT_EQ(-1, owner_.fd);
}

TEST(SerialPort, LineSettingsTheDeviceRejects) {
    PtyPair pair(9, 9 + kFarOffset);
    QMX_START_PTY_PAIR_OR_SKIP(pair);
    SerialParams params = SerialAt(9);
    params.dataBits = 3;
    CSerial serial;
    EXPECT_EQ(-1, serial.Open(SERIAL_KIND_HARDWIRE, &params));
    EXPECT_EQ(-1, serial.fd);
    // Only the low bytes count: 0x108 data bits are 8.
    params.dataBits = 0x108;
    EXPECT_EQ(0, serial.Open(SERIAL_KIND_HARDWIRE, &params));
}
