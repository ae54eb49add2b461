// The protocol client over a named pipe and over a serial line, unchanged:
// the transport holder cell carries a CSerial of kind 2 or 0, and the
// scripted GDB server sits behind the device's far end through a relay.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/named_pipe.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "tests/serial/device_fixture.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/rsp_peer.h"

namespace {

constexpr uint32_t kR0 = 0x11223344;
constexpr uint32_t kPc = 0x08000130;
constexpr uint32_t kXpsr = 0x01000000;

std::string LittleEndianHex(uint32_t value) {
    std::string hex;
    for (int j = 0; j < 4; ++j) hex += HexFixed((value >> (8 * j)) & 0xFF, 2);
    return hex;
}

// A "g" reply in the ARM order: r0..r15, eight 12-byte floating-point
// registers, their status, then xPSR.
std::string RegisterImage() {
    std::string image;
    for (uint32_t r = 0; r < 16; ++r) image += LittleEndianHex(r == 0 ? kR0 : r == 15 ? kPc : r);
    image += std::string(8 * 24 + 8, '0');
    image += LittleEndianHex(kXpsr);
    return image;
}

RspScriptServer::Script SessionScript() {
    return [](RspPeer& peer) {
        ServeOpen(peer) && peer.Exchange("g", RegisterImage()) && peer.Exchange("m20000000,4", "efbeadde");
    };
}

// qSupported, a register fetch and a memory read over the cell's CSerial.
void RunSession(SerialCell& cell, RspScriptServer& server) {
    CGDBServerProtocol protocol;
    AttachSerialCell(protocol, &cell);
    ASSERT_EQ(0, protocol.Open(0));

    const std::vector<uint32_t> numbers = {0, 15, 16};
    std::vector<uint32_t> values(numbers.size(), 0xDEADBEEF);
    RdpRegFetch fetch{numbers.data(), values.data(), static_cast<uint32_t>(numbers.size())};
    EXPECT_EQ(0, protocol.FetchReg(&fetch));
    EXPECT_EQ((std::vector<uint32_t>{kR0, kPc, kXpsr}), values);

    std::vector<uint8_t> memory(4, 0);
    RdpMemBlock block{0x20000000, memory.data(), 4};
    EXPECT_EQ(0, protocol.ReadMem(&block));
    EXPECT_EQ((std::vector<uint8_t>{0xef, 0xbe, 0xad, 0xde}), memory);

    CloseTransport(&cell);
    EXPECT_TRUE(server.Join());
    // The requests arrived as they do over TCP, acknowledged frame by frame.
    const std::string received = server.Received();
    EXPECT_NE(std::string::npos, received.find(RspFrame(kQSupported)));
    EXPECT_NE(std::string::npos, received.find("+" + RspFrame("g")));
    EXPECT_NE(std::string::npos, received.find("+" + RspFrame("m20000000,4")));
}

}  // namespace

TEST(ProtocolOverDevices, NamedPipe) {
    RspScriptServer server(SessionScript());
    auto pipe = plat::PipeServer::Create(UniquePipeName());
    ASSERT_TRUE(pipe);
    SerialCell cell;
    cell.serial = std::make_unique<CSerial>();
    ASSERT_EQ(0, cell.serial->Open(SERIAL_KIND_NAMED_PIPE, pipe->path().c_str()));
    ASSERT_TRUE(pipe->Accept(5000));
    PipeServerEnd end(*pipe);
    ByteRelay relay(end, server.port());
    ASSERT_TRUE(relay.connected());
    RunSession(cell, server);
}

TEST(ProtocolOverDevices, SerialLine) {
    PtyPair pair(11, 31);
    QMX_START_PTY_PAIR_OR_SKIP(pair);
    RspScriptServer server(SessionScript());
    const SerialParams nearParams = SerialAt(11);
    const SerialParams farParams = SerialAt(31);
    CSerial farEnd;
    ASSERT_EQ(0, farEnd.Open(SERIAL_KIND_HARDWIRE, &farParams));
    SerialCell cell;
    cell.serial = std::make_unique<CSerial>();
    ASSERT_EQ(0, cell.serial->Open(SERIAL_KIND_HARDWIRE, &nearParams));
    SerialEnd end(farEnd);
    ByteRelay relay(end, server.port());
    ASSERT_TRUE(relay.connected());
    RunSession(cell, server);
}
