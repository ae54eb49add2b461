// The QEMU fixture against the real gdbstub: the target starts, speaks RSP on
// its port, runs the demo firmware, and goes away without leftovers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "platform/sync.h"
#include "tests/support/qemu_target.h"
#include "tests/support/rsp_peer.h"
#include "tests/support/unix_helper.h"

namespace {

uint32_t Loopback() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Just enough of a GDB client to check the server: one request, its reply.
class RawRspClient {
public:
    explicit RawRspClient(uint16_t port) {
        fd_ = plat::SocketCreateTcp();
        if (fd_ >= 0 && plat::SocketConnect(fd_, Loopback(), port) != plat::kConnectDone) {
            plat::SocketClose(fd_);
            fd_ = -1;
        }
    }
    ~RawRspClient() {
        if (fd_ >= 0) plat::SocketClose(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends the request; true when it was acknowledged.
    bool Send(const std::string& request, int timeoutMs = 5000) {
        std::string frame = RspFrame(request);
        return plat::SocketSend(fd_, frame.data(), static_cast<int>(frame.size())) ==
                   static_cast<int>(frame.size()) &&
               ReadByte(timeoutMs) == '+';
    }

    // Sends the request and returns the reply's data, "<ack>" when the
    // request was not acknowledged, "<timeout>" when no reply came.
    std::string Ask(const std::string& request, int timeoutMs = 5000) {
        if (!Send(request, timeoutMs)) return "<ack>";
        return ReadReply(timeoutMs);
    }

    // A reply frame's data (acknowledged); run-length encoding is expanded.
    std::string ReadReply(int timeoutMs = 5000) {
        int c;
        while ((c = ReadByte(timeoutMs)) != '$')
            if (c < 0) return "<timeout>";
        std::string data;
        while ((c = ReadByte(timeoutMs)) != '#') {
            if (c < 0) return "<timeout>";
            if (c == '*' && !data.empty()) {
                int count = ReadByte(timeoutMs) - 29;
                data.append(static_cast<size_t>(count > 0 ? count : 0), data.back());
            } else {
                data.push_back(static_cast<char>(c));
            }
        }
        ReadByte(timeoutMs);
        ReadByte(timeoutMs);
        plat::SocketSend(fd_, "+", 1);
        return data;
    }

    void SendInterrupt() { plat::SocketSend(fd_, "\x03", 1); }

private:
    int ReadByte(int timeoutMs) {
        fd_set readable;
        FD_ZERO(&readable);
        plat::FdSetAdd(fd_, &readable);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (plat::SocketSelect(fd_ + 1, &readable, nullptr, nullptr, &tv) <= 0) return -1;
        unsigned char byte;
        return plat::SocketRecv(fd_, &byte, 1) == 1 ? byte : -1;
    }

    plat::SocketFd fd_ = -1;
};

std::string HexAddress(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string HexBytes(const uint8_t* data, size_t count) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        text += two;
    }
    return text;
}

uint32_t LittleEndianWord(const std::string& hex, size_t offset) {
    uint32_t value = 0;
    for (int j = 3; j >= 0; --j) value = (value << 8) | std::stoul(hex.substr(offset + 2 * j, 2), nullptr, 16);
    return value;
}

}  // namespace

TEST(QemuFixture, AnnouncesPacketSizeAndLegacyRegisterLayout) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    RawRspClient client(qemu.port());
    ASSERT_TRUE(client.connected());

    std::string features = client.Ask("qSupported");
    EXPECT_NE(features.find("PacketSize="), std::string::npos) << features;
    EXPECT_EQ(client.Ask("?").substr(0, 3), "T05");

    // Without the XML description the reply has the legacy ARM layout:
    // r0..r15, eight FPA registers, FPA status, then xPSR at byte 164.
    std::string regs = client.Ask("g");
    ASSERT_EQ(regs.size(), 336u) << regs;
    EXPECT_EQ(LittleEndianWord(regs, 13 * 8), 0x20010000u);                 // sp from the vector table
    EXPECT_EQ(LittleEndianWord(regs, 15 * 8), qemu.Symbol("reset_handler")); // pc at the reset handler
    EXPECT_NE(LittleEndianWord(regs, 328) & 0x01000000u, 0u);               // Thumb state
}

TEST(QemuFixture, RunsTheDemoFirmware) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    std::vector<uint8_t> image = qemu.Image();
    ASSERT_GE(image.size(), 64u);
    uint32_t tick = qemu.Symbol("demo_tick");
    uint32_t count = qemu.Symbol("tick_count");
    uint32_t message = qemu.Symbol("message");
    ASSERT_NE(tick, 0u);
    ASSERT_EQ(tick & 1u, 0u);
    ASSERT_NE(count, 0u);
    ASSERT_NE(message, 0u);
    EXPECT_FALSE(qemu.HasSymbol("no_such_symbol"));

    RawRspClient client(qemu.port());
    ASSERT_TRUE(client.connected());
    client.Ask("qSupported");
    // The flash holds the image.
    EXPECT_EQ(client.Ask("m0,40"), HexBytes(image.data(), 64));

    // A breakpoint at a named function is hit, and again one tick later.
    EXPECT_EQ(client.Ask("Z0," + HexAddress(tick) + ",2"), "OK");
    EXPECT_EQ(client.Ask("c").substr(0, 3), "T05");
    std::string regs = client.Ask("g");
    ASSERT_GE(regs.size(), 128u);
    EXPECT_EQ(LittleEndianWord(regs, 15 * 8), tick);
    std::string first = client.Ask("m" + HexAddress(count) + ",4");
    // QEMU reports a breakpoint under the pc again at once on "c": a client
    // steps off it first.
    EXPECT_EQ(client.Ask("s").substr(0, 3), "T05");
    EXPECT_EQ(client.Ask("c").substr(0, 3), "T05");
    std::string second = client.Ask("m" + HexAddress(count) + ",4");
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(LittleEndianWord(second, 0), LittleEndianWord(first, 0) + 1);
    EXPECT_EQ(client.Ask("z0," + HexAddress(tick) + ",2"), "OK");

    // The reset handler has copied .data: the message is in RAM.
    std::string text = "Hello from QMX demo";
    EXPECT_EQ(client.Ask("m" + HexAddress(message) + "," + HexAddress(static_cast<uint32_t>(text.size()))),
              HexBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));

    // A free run changes the counter and stops at the interrupt byte. A
    // loaded machine may give QEMU no time in one short run: runs follow
    // until the counter has moved on (bounded).
    const uint64_t deadline = plat::MonotonicMs() + 20000;
    uint32_t third = 0;
    do {
        ASSERT_TRUE(client.Send("c"));
        plat::SleepMs(50);
        client.SendInterrupt();
        ASSERT_EQ(client.ReadReply().substr(0, 3), "T02");
        const std::string word = client.Ask("m" + HexAddress(count) + ",4");
        ASSERT_EQ(word.size(), 8u);
        third = LittleEndianWord(word, 0);
    } while (third <= LittleEndianWord(second, 0) + 1 && plat::MonotonicMs() < deadline);
    EXPECT_GT(third, LittleEndianWord(second, 0) + 1);
}

TEST(QemuFixture, StopsQemuAndRestartsIt) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    uint16_t port = qemu.port();
    {
        RawRspClient client(port);
        ASSERT_TRUE(client.connected());
        client.Ask("qSupported");
        // QEMU quits on "k"; the fixture notices.
        client.Ask("k", 2000);
        EXPECT_TRUE(qemu.WaitExited(15000));
    }
    ASSERT_TRUE(qemu.Restart()) << qemu.error();
    EXPECT_NE(qemu.port(), 0);
    {
        RawRspClient client(qemu.port());
        ASSERT_TRUE(client.connected());
        EXPECT_NE(client.Ask("qSupported").find("PacketSize="), std::string::npos);
    }
    port = qemu.port();
    qemu.Stop();
    EXPECT_EQ(qemu.port(), 0);
    RawRspClient late(port);
    EXPECT_FALSE(late.connected());
}

// A port found free may be bound by another program before QEMU binds it:
// QEMU then ends, and the start must say so, never take that program for
// QEMU, and never connect to it (the connection would be the one that
// program's own client was waiting for).
TEST(QemuFixture, APortAnotherProgramTookIsNeverTakenForQemu) {
    if (!UnixSideAvailable()) GTEST_SKIP() << "no Unix system to run QEMU on";
    uint16_t port = 0;
    const plat::SocketFd other = plat::SocketListenLoopback(0, &port);
    ASSERT_GE(other, 0);
    UnixHelper script;
    ASSERT_TRUE(script.Start(QMX_SOURCE_DIR "/tests/support/qemu_target.sh",
                             {QMX_BINARY_DIR "/demo/demo_firmware.elf", std::to_string(port)}))
        << script.error();
    std::string line;
    ASSERT_TRUE(script.ReadLine(&line, 30000)) << "no answer from the QEMU start script";
    if (line == "missing") GTEST_SKIP() << "qemu-system-arm is not installed";
    EXPECT_EQ("exited ", line.substr(0, 7));
    std::string details;
    while (script.ReadLine(&line, 5000)) details += line + "\n";
    EXPECT_NE(std::string::npos, details.find("in use")) << details;

    fd_set readable;
    FD_ZERO(&readable);
    plat::FdSetAdd(other, &readable);
    timeval now{0, 0};
    EXPECT_EQ(0, plat::SocketSelect(other + 1, &readable, nullptr, nullptr, &now)) << "the start connected to it";
    plat::SocketClose(other);
}
