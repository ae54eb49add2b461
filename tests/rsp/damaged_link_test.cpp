// Replies that arrive damaged or not at all, on an in-memory link: what the
// fault-injection runs and the fuzz targets found, kept as cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/memory_link.h"
#include "tests/support/protocol_fixture.h"

namespace {

struct LinkedClient {
    explicit LinkedClient(const std::string& bytes) : link(bytes) {
        AttachSerialCell(protocol, &link.cell());
    }
    MemoryLink link;
    CGDBServerProtocol protocol;
};

}  // namespace

TEST(DamagedLink, LostReplyInTheMiddleOfAReadFailsTheRead) {
    // Packet size 0x40: chunks of 32 bytes. The second reply never comes
    // (the connection ends), so the block was not read, although its first
    // chunk was.
    const std::string first(64, '5');
    LinkedClient client(AckedFrames({"PacketSize=40", "S05", first}) + "+");
    ASSERT_EQ(0, client.protocol.Open(0));
    std::vector<uint8_t> buffer(64, 0xEE);
    RdpMemBlock block{0x20000000, buffer.data(), 64};
    EXPECT_EQ(1, client.protocol.ReadMem(&block));
    EXPECT_EQ(0x55, buffer[31]);
    EXPECT_EQ(0xEE, buffer[32]);
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "m20000000,20", "m20000020,20"}),
              WrittenFrames(client.link.written()));
}

TEST(DamagedLink, ReplyDamagedThreeTimesFailsTheRead) {
    const std::string chunk(64, 'a');
    const std::string damaged = "$" + chunk + "#00";
    LinkedClient client(AckedFrames({"PacketSize=40", "S05", chunk}) + "+" + damaged + damaged + damaged);
    ASSERT_EQ(0, client.protocol.Open(0));
    std::vector<uint8_t> buffer(64, 0xEE);
    RdpMemBlock block{0x20000000, buffer.data(), 64};
    EXPECT_EQ(1, client.protocol.ReadMem(&block));
}

TEST(DamagedLink, ShortReplyIsContinuedFromWhereItEnded) {
    // The second chunk's reply carries 2 of its 32 bytes: the other 30 are
    // asked for from there on.
    LinkedClient whole(AckedFrames({"PacketSize=40", "S05", std::string(64, 'a'), "1122", std::string(60, '3')}));
    ASSERT_EQ(0, whole.protocol.Open(0));
    std::vector<uint8_t> buffer(64, 0xEE);
    RdpMemBlock block{0x20000000, buffer.data(), 64};
    EXPECT_EQ(0, whole.protocol.ReadMem(&block));
    EXPECT_EQ(0x22, buffer[33]);
    EXPECT_EQ(0x33, buffer[34]);
    EXPECT_EQ(0x33, buffer[63]);
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "m20000000,20", "m20000020,20", "m20000022,1e"}),
              WrittenFrames(whole.link.written()));

    // When the rest does not come, the block fails.
    LinkedClient cut(AckedFrames({"PacketSize=40", std::string(64, 'a'), "1122"}));
    ASSERT_EQ(0, cut.protocol.Open(0));
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(1, cut.protocol.ReadMem(&block));
}

namespace {

// Junk enough for putpkt to count each of its four transmissions as
// unacknowledged, followed by a packet that is not the request's reply (a
// reply repeated for an earlier request, say).
std::string UnacknowledgedThenStrayPacket() {
    return std::string(4 * (RSP_MAX_FRAME_LENGTH + 1), 'x') + Frame("OK");
}

}  // namespace

TEST(DamagedLink, UnacknowledgedWriteFailsWhateverPacketFollows) {
    LinkedClient client(AckedFrames({"PacketSize=40", "S05", "OK"}) + UnacknowledgedThenStrayPacket());
    ASSERT_EQ(0, client.protocol.Open(0));
    std::vector<uint8_t> data(16, 0x5A);
    RdpMemBlock block{0x20000000, data.data(), 16};
    EXPECT_EQ(1, client.protocol.WriteMem(&block));
    // After the connection's two requests the probe, then the chunk four
    // times.
    const std::vector<std::string> frames = WrittenFrames(client.link.written());
    ASSERT_EQ(7u, frames.size());
    EXPECT_EQ("X20000000,0:", frames[2]);
    EXPECT_EQ(frames[3], frames[6]);
}

TEST(DamagedLink, UnacknowledgedReadFailsWhateverPacketFollows) {
    LinkedClient client(AckedFrames({"PacketSize=40", "S05"}) + UnacknowledgedThenStrayPacket());
    ASSERT_EQ(0, client.protocol.Open(0));
    std::vector<uint8_t> buffer(1, 0xEE);
    RdpMemBlock block{0x20000000, buffer.data(), 1};
    EXPECT_EQ(1, client.protocol.ReadMem(&block));
    EXPECT_EQ(0xEE, buffer[0]);
}

namespace {

// A feature list whose last item is one byte followed by runs of 226
// copies each.
std::string RunLengthReply(int runs) {
    std::string reply = "swbreak+;x";
    for (int i = 0; i < runs; ++i) reply += "*\xff";
    return reply;
}

}  // namespace

TEST(DamagedLink, RunLengthReplyGrowsTheBufferOnlyToOneFramesLimit) {
    // 400 runs: 90401 bytes, more than the largest packet. The buffer takes
    // them; the requests stay within the largest packet all the same.
    LinkedClient grown(AckedFrames({RunLengthReply(400)}));
    ASSERT_EQ(0, grown.protocol.Open(0));
    EXPECT_GE(grown.protocol.PacketBufferSize(), 90402);
    EXPECT_LE(grown.protocol.PacketBufferSize(), RSP_MAX_FRAME_LENGTH + 1);
    EXPECT_EQ(RSP_MAX_PACKET_SIZE, grown.protocol.RequestPacketSize());

    // 600 runs pass one frame's limit: the reply is refused, and with no
    // other reply the open fails.
    LinkedClient refused(AckedFrames({RunLengthReply(600)}));
    EXPECT_EQ(1, refused.protocol.Open(0));
    EXPECT_LE(refused.protocol.PacketBufferSize(), RSP_MAX_FRAME_LENGTH + 1);
    EXPECT_EQ(ProtocolTestSeam::BufferCapacity(refused.protocol), static_cast<size_t>(refused.protocol.PacketBufferSize()));
}
