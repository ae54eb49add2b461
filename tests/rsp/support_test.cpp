// The qSupported exchange of CRDP::Open, CRDP::Open and CRDP::Close.
#include <gtest/gtest.h>

#include <string>

#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"

namespace {

int32_t Row(ProtocolClient& client, int row) { return client->Support(row); }

}  // namespace

TEST(QuerySupported, FeaturesAndPacketSize) {
    struct Case {
        std::string reply;
        int32_t packetSize;
        int32_t serverPacketSize;
        int32_t auxv, libraries, memoryMap;
    } cases[] = {
        {"PacketSize=3fff;qXfer:libraries:read+;qXfer:memory-map:read-", 0x3fff, 0x3fff,
         SUPPORT_UNKNOWN, SUPPORT_YES, SUPPORT_NO},
        {"PacketSize=4000;PacketSize=zz", 128, 0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {";;qXfer:auxv:read+;;PacketSize=100;", 256, 256, SUPPORT_YES, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {"qXfer:auxv:read?;qXfer:memory-map:read+;qXfer:features:read+;vContSupported+;swbreak+", 128, 0,
         SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_YES},
        {"qXfer:libraries:read=yes;qXfer:memory-map:read!", 128, 0, SUPPORT_UNKNOWN, SUPPORT_YES, SUPPORT_UNKNOWN},
        {"PacketSize=0x200", 512, 512, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {"PacketSize=+1A0", 0x1a0, 0x1a0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {"PacketSize=-10", 128, 0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {"PacketSize=", 128, 0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {"PacketSize+", 128, 0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {"PacketSize=0", 128, 0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {"packetsize=400", 128, 0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        // Bounded: huge sizes are lowered; a tiny one keeps the buffer at
        // the minimum, while requests follow the announced size.
        {"PacketSize=7fffffff", RSP_MAX_PACKET_SIZE, 0x7fffffff, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN,
         SUPPORT_UNKNOWN},
        {"PacketSize=123456789abcdef", RSP_MAX_PACKET_SIZE, 0x7fffffff, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN,
         SUPPORT_UNKNOWN},
        {"PacketSize=10", RSP_MIN_PACKET_SIZE, 16, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        // An error reply takes no features and keeps the size.
        {"E01", 128, 0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
        {"E.PacketSize=400;qXfer:auxv:read+", 128, 0, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN, SUPPORT_UNKNOWN},
    };
    for (const Case& c : cases) {
        // The second reply refuses the target description where one is
        // offered; no other case sends a request after "?".
        OrderedServer server({c.reply, "E00"});
        ProtocolClient client(server.port(), true);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0, client.openResult()) << c.reply;
        EXPECT_EQ(c.packetSize, client->PacketBufferSize()) << c.reply;
        EXPECT_EQ(static_cast<size_t>(c.packetSize), ProtocolTestSeam::BufferCapacity(client.protocol())) << c.reply;
        EXPECT_EQ(c.serverPacketSize, client->ServerPacketSize()) << c.reply;
        EXPECT_EQ(c.auxv, Row(client, PACKET_QXFER_AUXV)) << c.reply;
        EXPECT_EQ(c.libraries, Row(client, PACKET_QXFER_LIBRARIES)) << c.reply;
        EXPECT_EQ(c.memoryMap, Row(client, PACKET_QXFER_MEMORY_MAP)) << c.reply;
        EXPECT_EQ(SUPPORT_YES, Row(client, PACKET_QSUPPORTED)) << c.reply;
        for (int row = 0; row < PACKET_QXFER_AUXV; ++row) EXPECT_EQ(SUPPORT_UNKNOWN, Row(client, row)) << row;
        EXPECT_LE(client->RequestPacketSize(), RSP_MAX_PACKET_SIZE);
        if (c.serverPacketSize > 0) {
            EXPECT_LE(client->RequestPacketSize(), c.serverPacketSize) << c.reply;
        } else {
            EXPECT_GE(client->RequestPacketSize(), RSP_MIN_PACKET_SIZE) << c.reply;
        }
        Finish(client, server.server());
        std::vector<std::string> expected = {kQSupported, "?"};
        if (c.reply.find("qXfer:features:read+") != std::string::npos)
            expected.push_back("qXfer:features:read:target.xml:0,7b");
        EXPECT_EQ(expected, server.Requests()) << c.reply;
    }
}

TEST(QuerySupported, RequestsNeverOutgrowTheAnnouncedSize) {
    // Announced 0x100; a 600-byte reply then grows the buffer past it.
    OrderedServer server({"PacketSize=100", std::string(600, '0')});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    EXPECT_EQ(256, client->RequestPacketSize());
    client->putpkt("m0,12c", 6);
    EXPECT_EQ(600, client->getpkt(false));
    EXPECT_EQ(1024, client->PacketBufferSize());
    EXPECT_EQ(256, client->RequestPacketSize());
    Finish(client, server.server());
}

TEST(QuerySupported, RequestSizeWithoutAnnouncementFollowsGrowthUpToTheLimit) {
    CGDBServerProtocol protocol;
    EXPECT_EQ(128, protocol.RequestPacketSize());
    ProtocolTestSeam::SetPacketBuffer(protocol, 4096);
    EXPECT_EQ(4096, protocol.RequestPacketSize());
    ProtocolTestSeam::SetPacketBuffer(protocol, RSP_MAX_FRAME_LENGTH + 1);
    EXPECT_EQ(RSP_MAX_PACKET_SIZE, protocol.RequestPacketSize());
}

TEST(QuerySupported, OffersTheFeaturesAsGdbDoes) {
    RspScriptServer server([](RspPeer& peer) { ServeOpen(peer); });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    Finish(client, server);
    // One frame, the features after "qSupported:"; no "multiprocess+",
    // since thread ids with a process part are not passed on.
    EXPECT_EQ(0u, server.Received().find("$qSupported:swbreak+;hwbreak+;xmlRegisters=arm;vContSupported+#cc+"));
}

// A server that answers the request empty does not know it, and one whose
// reply holds no item of a feature's form announced nothing: both leave the
// client with GDB's defaults (packets of 399 bytes, nothing optional), said
// in the output window, and the connection goes on.
TEST(QuerySupported, EmptyOrUnknownReplyMeansGdbsDefaults) {
    struct Case {
        std::string reply;
        std::string named;  // in the message
    } cases[] = {
        {"", "empty reply"},
        {"OK", "reply \"OK\" is no feature list"},
        {"hello;world", "reply \"hello;world\" is no feature list"},
        {std::string("\x01\x7f") + std::string(60, 'z'), "reply \"??" + std::string(38, 'z') + "...\" is no feature list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ListWinCapture listWin;
        // The first read after the status query, of 400 bytes: chunks that a
        // 399-byte packet can carry.
        OrderedServer server({c.reply, std::string(2 * 199, '1'), std::string(2 * 199, '2'), "3333"});
        ProtocolClient client(server.port(), true);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(0, client.openResult());
        EXPECT_EQ(RSP_DEFAULT_PACKET_SIZE, client->ServerPacketSize());
        EXPECT_EQ(RSP_DEFAULT_PACKET_SIZE, client->RequestPacketSize());
        for (int row = 0; row < PACKET_QSUPPORTED; ++row) EXPECT_EQ(SUPPORT_UNKNOWN, Row(client, row)) << row;
        std::vector<uint8_t> buffer(400, 0);
        EXPECT_EQ(0, ReadBlock(client, 0x20000000, &buffer));
        EXPECT_EQ(0x33, buffer[399]);
        Finish(client, server.server());
        EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "m20000000,c7", "m200000c7,c7", "m2000018e,2"}),
                  server.Requests());
        EXPECT_EQ(1u, listWin.Count("qSupported: " + c.named +
                                    "; assuming GDB's defaults: packets of at most 399 bytes, no optional features"));
    }
}

TEST(Open, FailsWithoutAReply) {
    // Acknowledged, never answered: the reply wait runs out, and a time-out
    // is never answered with '-' (a server would send a copy of a late
    // reply).
    RspScriptServer silent([](RspPeer& peer) {
        peer.NextPacket();
        while (peer.ReadByte(5000) >= 0) {}
    });
    ProtocolClient second(silent.port(), true, kTestReplyTimeoutMs, ProtocolClient::OpenWait::kGivenT);
    EXPECT_EQ(1, second.openResult());
    Finish(second, silent);
    EXPECT_EQ(RspFrame(kQSupported), silent.Received());
}

TEST(Open, WithoutHolderSendsNothing) {
    RspScriptServer server([](RspPeer& peer) { peer.ReadByte(5000); });
    ProtocolClient client(server.port());
    ASSERT_TRUE(client.connected());
    AttachSerialCell(client.protocol(), nullptr);
    EXPECT_EQ(1, client->Open(0));
    EXPECT_EQ(nullptr, client->Layout());
    AttachSerialCell(client.protocol(), &client.cell());
    Finish(client, server);
    EXPECT_EQ("", server.Received());
}

TEST(Open, SelectsCm3AndASecondOpenResetsTheTable) {
    OrderedServer server({"qXfer:libraries:read+;PacketSize=200", "OK", "qXfer:memory-map:read+"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    EXPECT_EQ(FindRegLayout("CM3"), client->Layout());
    EXPECT_EQ(SUPPORT_YES, Row(client, PACKET_QXFER_LIBRARIES));
    client->putpkt("Z0,0,4", 6);
    client->getpkt(false);
    client->PacketOk(client->packet(), PACKET_Z0);
    EXPECT_EQ(SUPPORT_YES, Row(client, PACKET_Z0));

    EXPECT_EQ(0, client->Open(0));
    EXPECT_EQ(SUPPORT_UNKNOWN, Row(client, PACKET_Z0));
    EXPECT_EQ(SUPPORT_UNKNOWN, Row(client, PACKET_QXFER_LIBRARIES));
    EXPECT_EQ(SUPPORT_YES, Row(client, PACKET_QXFER_MEMORY_MAP));
    EXPECT_EQ(512, client->PacketBufferSize());  // kept: the second reply announces none
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "Z0,0,4", kQSupported, "?"}), server.Requests());
}

TEST(Close, SendsKillAndSucceedsWithoutAcknowledgement) {
    RspScriptServer server([](RspPeer& peer) {
        for (int i = 0; i < 5; ++i)
            if (peer.NextPacket(false, 3000) == "<timeout>") return;
    });
    ProtocolClient client(server.port(), false, 100);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(0, client->Close());
    Finish(client, server);
    // Over TCP a request is never sent twice after a time-out: the server
    // has it.
    EXPECT_EQ("$k#6b", server.Received());

    // And with an acknowledging server: one frame, no reply read.
    OrderedServer acking(std::vector<std::string>{});
    ProtocolClient second(acking.port());
    EXPECT_EQ(0, second->Close());
    Finish(second, acking.server());
    EXPECT_EQ(std::vector<std::string>{"k"}, acking.Requests());
    EXPECT_EQ("$k#6b", acking.server().Received());
}
