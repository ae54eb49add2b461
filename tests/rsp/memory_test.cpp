// Memory reads and writes on a real loopback connection: the requests on the
// wire, the "X" probe, error replies, and whole sessions of large transfers
// against a server that accepts no more than its announced packet size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/rsp/target_memory_server.h"
#include "tests/support/listwin.h"

namespace {

constexpr uint32_t kRam = 0x20000000;

// A qSupported reply without "PacketSize": the packet size stays 128.
const char kNoPacketSize[] = "swbreak+";

std::vector<uint8_t> Pattern(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

size_t CountPrefix(const std::vector<std::string>& requests, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& r : requests) n += r.compare(0, prefix.size(), prefix) == 0;
    return n;
}

}  // namespace

// The first chunk of a large block is the same whatever the block's length.
TEST(MemoryTransfer, FirstWriteChunkOnTheWire) {
    struct Case {
        bool binary;
        uint32_t address;
        std::vector<uint8_t> data;
        const char* header;
        size_t dataBytes;  // after the header, as sent
    } cases[] = {
        {true, kRam, std::vector<uint8_t>(1024, 0x11), "X20000000,60:", 96},
        {false, kRam, std::vector<uint8_t>(1024, 0x11), "M20000000,30:", 96},
        {true, kRam + 4, std::vector<uint8_t>(1024, 0x11), "X20000004,6c:", 108},
        {false, kRam + 4, std::vector<uint8_t>(1024, 0x11), "M20000004,2c:", 88},
        {true, kRam, std::vector<uint8_t>(1024, '}'), "X20000000,30:", 96},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.header);
        memsim::Options options;
        options.binary = c.binary;
        memsim::TargetMemoryServer server(options, kRam, 0x10000);
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());
        EXPECT_EQ(0, WriteBlock(client, c.address, &c.data));
        const std::vector<std::string> requests = server.Requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ("X" + HexNumber(c.address) + ",0:", requests[0]);
        const std::string header = c.header;
        EXPECT_EQ(header, requests[1].substr(0, header.size()));
        EXPECT_EQ(header.size() + c.dataBytes, requests[1].size());
        // The probe goes out once, and the block arrives whole.
        EXPECT_EQ(1u, CountPrefix(requests, "X" + HexNumber(c.address) + ",0:"));
        const std::vector<uint8_t> memory = server.Memory();
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), memory.begin() + (c.address - kRam)));
    }
}

TEST(MemoryTransfer, ProbeOnlyOnTheFirstWriteOfASession) {
    OrderedServer server({kNoPacketSize, "OK", "OK", "OK"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    std::vector<uint8_t> small = {1, 2, 3, 4};
    EXPECT_EQ(0, WriteBlock(client, 0x20000100, &small));
    EXPECT_EQ(0, WriteBlock(client, 0x20000200, &small));
    Finish(client, server.server());
    const std::vector<std::string> expected = {kQSupported, "?", "X20000100,0:", std::string("X20000100,4:\x01\x02\x03\x04"),
                                               std::string("X20000200,4:\x01\x02\x03\x04")};
    EXPECT_EQ(expected, server.Requests());
    EXPECT_EQ(SUPPORT_YES, client->Support(PACKET_X));
}

TEST(MemoryTransfer, EmptyProbeReplySelectsHexWrites) {
    OrderedServer server({kNoPacketSize, "", "OK"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    std::vector<uint8_t> bytes = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(0, WriteBlock(client, 0x8000200, &bytes));
    Finish(client, server.server());
    const std::vector<std::string> expected = {kQSupported, "?", "X8000200,0:", "M8000200,4:deadbeef"};
    EXPECT_EQ(expected, server.Requests());
    EXPECT_EQ(SUPPORT_NO, client->Support(PACKET_X));
}

TEST(MemoryTransfer, WriteErrors) {
    ListWinCapture output;
    // An error reply to the second chunk ends the block.
    OrderedServer server({kNoPacketSize, "OK", "OK", "E0e"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    std::vector<uint8_t> bytes(200, 0x42);
    EXPECT_EQ(1, WriteBlock(client, kRam, &bytes));
    std::vector<uint8_t> none;
    EXPECT_EQ(1, WriteBlock(client, kRam, &none));
    Finish(client, server.server());
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(5u, requests.size());
    EXPECT_EQ("X20000060,68:", requests[4].substr(0, 13));
    EXPECT_EQ(1u, output.Count("write mem wrong"));

    // No reply at all fails the write without a message.
    output.Clear();
    RspScriptServer silent([](RspPeer& peer) {
        ServeOpen(peer, kNoPacketSize);
        peer.Exchange("X20000000,0:", "OK");
        peer.NextPacket();
        peer.ReadByte(5000);
    });
    ProtocolClient second(silent.port(), true, 100);
    ASSERT_EQ(0, second.openResult());
    std::vector<uint8_t> four = {1, 2, 3, 4};
    EXPECT_EQ(1, WriteBlock(second, kRam, &four));
    EXPECT_FALSE(output.Contains("write mem wrong"));
}

TEST(MemoryTransfer, ReadErrorsAndShortReplies) {
    // "E01" to the third chunk fails the whole read, with 128 bytes already
    // in the buffer.
    const std::string chunk(128, 'a');
    OrderedServer failing({kNoPacketSize, chunk, chunk, "E01"});
    ProtocolClient client(failing.port(), true);
    ASSERT_EQ(0, client.openResult());
    std::vector<uint8_t> buffer(256, 0);
    EXPECT_EQ(1, ReadBlock(client, kRam, &buffer));
    EXPECT_EQ(0xaa, buffer[127]);
    EXPECT_EQ(0, buffer[128]);
    Finish(client, failing.server());
    const std::vector<std::string> expected = {kQSupported, "?", "m20000000,40", "m20000040,40", "m20000080,40"};
    EXPECT_EQ(expected, failing.Requests());

    // A short reply is continued from where it ended; the block fails only
    // when the rest fails.
    OrderedServer shortReply({kNoPacketSize, "1122", "334455667788", "1122", "E03"});
    ProtocolClient second(shortReply.port(), true);
    ASSERT_EQ(0, second.openResult());
    std::vector<uint8_t> eight(8, 0x99);
    EXPECT_EQ(0, ReadBlock(second, 0x8000000, &eight));
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), eight);
    EXPECT_EQ(1, ReadBlock(second, 0x8000000, &eight));
    // A length of 0 sends nothing.
    std::vector<uint8_t> none;
    EXPECT_EQ(1, ReadBlock(second, 0x8000000, &none));
    Finish(second, shortReply.server());
    const std::vector<std::string> sent = {kQSupported, "?", "m8000000,8", "m8000002,6", "m8000000,8", "m8000002,6"};
    EXPECT_EQ(sent, shortReply.Requests());
}

TEST(MemoryTransfer, ReadChunksFollowTheGrowingPacketSize) {
    // Without an announced size, a full reply grows the packet buffer and
    // the next read moves twice as much per request.
    memsim::TargetMemoryServer server(memsim::Options{}, kRam, 0x1000);
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(0, ReadBlock(client, kRam, &buffer));
    EXPECT_EQ(256, client->PacketBufferSize());
    EXPECT_EQ(0, ReadBlock(client, kRam, &buffer));
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(8u + 4u, requests.size());
    EXPECT_EQ("m20000000,40", requests[0]);
    EXPECT_EQ("m200001c0,40", requests[7]);
    EXPECT_EQ("m20000000,80", requests[8]);
    const std::vector<uint8_t> memory = server.Memory();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), memory.begin()));
}

TEST(MemoryTransfer, SessionStaysWithinTheAnnouncedPacketSize) {
    // Large reads and writes, repeated and interleaved, against a server that
    // refuses anything larger than it announced. Each request still carries
    // as much as fits.
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "X" : "M");
        memsim::Options options;
        options.binary = binary;
        options.announcedPacketSize = 0x100;
        memsim::TargetMemoryServer server(options, kRam, 0x10000);
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());

        std::vector<uint8_t> buffer(0x1000);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(0, ReadBlock(client, kRam, &buffer));
            const std::vector<uint8_t> memory = server.Memory();
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), memory.begin()));

            std::vector<uint8_t> data = Pattern(0x1000, static_cast<uint32_t>(round + 1));
            // Some of every byte that needs escaping.
            for (size_t i = 0; i < data.size(); i += 97) data[i] = "$#}"[i % 3];
            ASSERT_EQ(0, WriteBlock(client, kRam + 0x100 + static_cast<uint32_t>(round), &data));
            const std::vector<uint8_t> after = server.Memory();
            ASSERT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 0x100 + round));
        }
        EXPECT_EQ(0, server.Oversized());
        EXPECT_LE(server.LargestFrame(), 0x100u);
        // The reads move half the packet size per request, the writes fill it.
        const std::vector<std::string> requests = server.Requests();
        EXPECT_EQ("m20000000,80", requests[0]);
        EXPECT_EQ("m20000080,80", requests[1]);
        EXPECT_GE(server.LargestFrame(), 0x100u - 16);
    }
}

// A server that answers "M" with an empty reply (DeSmuME answers every one
// so, having written the data): the reply proves nothing either way, so the
// chunk is read back with one "m"; equal is written, anything else fails
// the write. Such writes go one at a time, a chunk and its check, also with
// pipelining on once the server has shown the habit.
TEST(MemoryTransfer, WriteAnsweredEmptyIsReadBack) {
    for (const bool pipelined : {false, true}) {
        for (const bool kept : {true, false}) {
            SCOPED_TRACE(std::string(pipelined ? "pipelined, " : "one at a time, ") + (kept ? "written" : "not written"));
            ListWinCapture output;
            memsim::Options options;
            options.binary = false;
            options.emptyWriteReplies = true;
            options.writesKept = kept;
            memsim::TargetMemoryServer server(options, kRam, 0x4000);
            ProtocolClient client(server.port(), true);
            ASSERT_EQ(0, client.openResult());
            client->Pipeline().SetEnabled(pipelined);
            const std::vector<uint8_t> before = server.Memory();
            std::vector<uint8_t> data = Pattern(1500, 7);
            EXPECT_EQ(kept ? 0 : 1, WriteBlock(client, kRam + 0x100, &data));
            if (kept) {
                const std::vector<uint8_t> memory = server.Memory();
                EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin() + 0x100));
                // A second block: every chunk followed by its read-back.
                std::vector<uint8_t> again = Pattern(1500, 9);
                const size_t first = server.Requests().size();
                EXPECT_EQ(0, WriteBlock(client, kRam + 0x1000, &again));
                const std::vector<std::string> requests = server.Requests();
                ASSERT_GT(requests.size(), first + 2);
                for (size_t i = first; i < requests.size(); i += 2) {
                    ASSERT_EQ('M', requests[i][0]) << i;
                    ASSERT_LT(i + 1, requests.size());
                    const std::string place = requests[i].substr(1, requests[i].find(':') - 1);
                    EXPECT_EQ("m" + place, requests[i + 1]);
                }
                const std::vector<uint8_t> after = server.Memory();
                EXPECT_TRUE(std::equal(again.begin(), again.end(), after.begin() + 0x1000));
            } else {
                EXPECT_EQ(before, server.Memory());
                // The first chunk's check failed the write: nothing after it.
                const std::vector<std::string> requests = server.Requests();
                ASSERT_FALSE(requests.empty());
                EXPECT_EQ('m', requests.back()[0]);
                EXPECT_EQ(1u, CountPrefix(requests, "m"));
            }
            EXPECT_FALSE(output.Contains("write mem wrong"));
            Finish(client, server.server());
        }
    }
}
