// Framing on a real loopback connection: bytes on the wire, acknowledgements,
// repeats and bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"
#include "transport/serial.h"

namespace {

// The wire bytes expected when one request is sent several times: Frames("g", 2) is "$g#67$g#67".
std::string Frames(const std::string& data, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += RspFrame(data);
    return all;
}

}  // namespace

// The checksum is the sum of the data bytes modulo 256 in two hex digits. For the row with the
// NUL, 4d + 30 + 2c + 31 + 3a + 00 = 0x114, which gives "14". That row states its lengths, 6 and
// 10, because a plain literal would end at the NUL.
TEST(Putpkt, WritesOneFrameWithLowercaseChecksum) {
    struct Case {
        std::string data;
        std::string wire;
    } cases[] = {
        {"k", "$k#6b"},
        {"g", "$g#67"},
        {"qSupported", "$qSupported#37"},
        {std::string("M0,1:\0", 6), std::string("$M0,1:\0#14", 10)},  // NUL bytes travel as given
    };
    for (const Case& c : cases) {
        RspScriptServer server([](RspPeer& peer) { peer.NextPacket(); });
        ProtocolClient client(server.port());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(1, client->putpkt(c.data.data(), static_cast<int>(c.data.size()))) << c.data;
        Finish(client, server);
        EXPECT_EQ(c.wire, server.Received());
    }
}

TEST(Putpkt, RepeatsAfterNegativeAcknowledgement) {
    // '-' twice, then '+': three transmissions, success.
    RspScriptServer accepting([](RspPeer& peer) {
        for (int i = 0; i < 2; ++i) {
            // With false the peer does not acknowledge by itself, which leaves the answer to the
            // '-' below.
            peer.NextPacket(false);
            peer.SendRaw("-");
        }
        peer.NextPacket(true);
    });
    ProtocolClient first(accepting.port());
    ASSERT_TRUE(first.connected());
    EXPECT_EQ(1, first->putpkt("g", 1));
    Finish(first, accepting);
    EXPECT_EQ(Frames("g", 3), accepting.Received());

    // '-' to every transmission: four in all, then failure.
    RspScriptServer refusing([](RspPeer& peer) {
        // One round more than the four transmissions expected, so that a fifth would be received
        // and make the comparison below fail.
        for (int i = 0; i < 5; ++i) {
            if (peer.NextPacket(false, 3000) == "<timeout>") return;
            peer.SendRaw("-");
        }
    });
    ProtocolClient second(refusing.port());
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(0, second->putpkt("g", 1));
    Finish(second, refusing);
    EXPECT_EQ(Frames("g", 4), refusing.Received());
}

// A frame before the request's '+' answers some earlier request, not this
// one: it is acknowledged (so that the server stops sending it) and
// dropped, and the '+' that follows completes the send.
TEST(Putpkt, APacketArrivingWhileWaitingIsSkipped) {
    RspScriptServer server([](RspPeer& peer) {
        peer.NextPacket(false);
        // A valid frame: '0' followed by a run whose count character ' ' (32) means 32 - 29 = 3
        // more copies, so "0000".
        peer.SendRaw("$0* #7a");
        // Waits for the client's '+' before sending its own, which proves that the stale frame is
        // acknowledged while putpkt is still waiting.
        if (!peer.ExpectAck()) return;
        peer.SendRaw("+");
        peer.SendPacket("OK");
        peer.ExpectAck();
    });
    ProtocolClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(1, client->putpkt("g", 1));
    EXPECT_EQ(1u, ProtocolTestSeam::Stats(client.protocol()).staleFrames);
    // The length of "OK"; the stale "0000" would have given 4.
    EXPECT_EQ(2, client->getpkt(false));
    EXPECT_STREQ("OK", client->packet());
    Finish(client, server);
    // One '+' for the dropped frame and one for "OK"; the request itself is not repeated.
    EXPECT_EQ("$g#67++", server.Received());
}

TEST(Putpkt, FailsWithoutTransport) {
    ListWinCapture listWin;
    CGDBServerProtocol protocol;
    // No cell is attached at all here, while the second call has a cell without a connection. Both
    // fail the same way, with one message each.
    EXPECT_EQ(0, protocol.putpkt("k", 1));
    SerialCell empty;
    AttachSerialCell(protocol, &empty);
    EXPECT_EQ(0, protocol.putpkt("k", 1));
    EXPECT_EQ(2u, listWin.Count("putpkt write failed!!"));
}

// getpkt returns the length after runs are expanded: "$0* #7a" carries three characters and gives
// 4. An empty packet is a success with length 0, unlike the -1 of a failure. Checksum digits are
// accepted in either case.
TEST(Getpkt, ReceivesAndAcknowledges) {
    struct Case {
        std::string wire;
        std::string text;
    } cases[] = {
        {"$OK#9a", "OK"},
        {"*$OK#9A", "OK"},      // bytes before the '$' are dropped
        {"$0* #7a", "0000"},
        {"$#00", ""},
    };
    for (const Case& c : cases) {
        RspScriptServer server([&](RspPeer& peer) {
            peer.NextPacket();
            peer.SendRaw(c.wire);
            peer.ExpectAck();
        });
        ProtocolClient client(server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_EQ(1, client->putpkt("g", 1));
        EXPECT_EQ(static_cast<int>(c.text.size()), client->getpkt(false)) << c.wire;
        EXPECT_EQ(c.text, client->packet());
        Finish(client, server);
        EXPECT_EQ("$g#67+", server.Received()) << c.wire;
    }
}

// The first two rows fail on the checksum: "OK" sums to 0x9a, and 'g' is no hex digit. The next
// two have a right checksum but a bad run: one has no character before the '*' to repeat, the
// other a count of 0x1d - 29 = 0. In the last row the client does not start afresh at the inner
// '$', or it would find a good "$OK#9a" and answer '+'.
TEST(Getpkt, RejectsADamagedFrameAndTakesTheRepeat) {
    ListWinCapture listWin;
    struct Case {
        std::string damaged;
        const char* message;  // null: none
    } cases[] = {
        {"$OK#9b", nullptr},
        {"$OK#9g", nullptr},
        {"$*!#4b", "Invalid run length encoding"},
        {RspFrame("0*\x1d"), "Invalid run length encoding"},
        {"$O$OK#9a", nullptr},  // a '$' inside the frame
    };
    for (const Case& c : cases) {
        // The capture spans all rows, so a message left from an earlier one could satisfy this
        // row's check.
        listWin.Clear();
        RspScriptServer server([&](RspPeer& peer) {
            peer.NextPacket();
            peer.SendRaw(c.damaged);
            // The good copy is sent only in answer to a '-'; with any other byte the script ends
            // and getpkt has nothing to return.
            if (peer.ReadByte() != '-') return;
            peer.SendPacket("OK");
            peer.ExpectAck();
        });
        ProtocolClient client(server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_EQ(1, client->putpkt("g", 1));
        EXPECT_EQ(2, client->getpkt(false)) << c.damaged;
        EXPECT_STREQ("OK", client->packet());
        Finish(client, server);
        EXPECT_EQ("$g#67-+", server.Received()) << c.damaged;
        // Rows without a message are not checked for silence.
        if (c.message) {
            EXPECT_TRUE(listWin.Contains(c.message)) << c.damaged;
        }
    }
}

// The third damaged copy is given up on with a '+', which stops the server
// from sending it again; no fourth copy is asked for.
TEST(Getpkt, GivesUpAfterThreeDamagedFrames) {
    RspScriptServer server([](RspPeer& peer) {
        peer.NextPacket();
        for (int i = 0; i < 3; ++i) {
            // The right checksum would be 9a, so each copy is refused.
            peer.SendRaw("$OK#00");
            if (peer.ReadByte() != (i < 2 ? '-' : '+')) return;
        }
    });
    ProtocolClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(1, client->putpkt("g", 1));
    EXPECT_EQ(-1, client->getpkt(false));
    // The text of the refused copies must not be left for a caller to read.
    EXPECT_STREQ("", client->packet());
    Finish(client, server);
    EXPECT_EQ("$g#67--+", server.Received());
}

// One row stops before the second checksum digit, the other before the count of a run. The client
// can notice either only by its time-out, after which it asks for the packet again with '-'.
TEST(Getpkt, MissingBytesInsideTheFrame) {
    ListWinCapture listWin;
    struct Case {
        std::string cut;
        const char* message;
    } cases[] = {
        {"$OK#9", "Timeout in checksum, retrying"},
        {"$0*", "ReadFrame : after * error"},
    };
    for (const Case& c : cases) {
        listWin.Clear();
        RspScriptServer server([&](RspPeer& peer) {
            peer.NextPacket();
            peer.SendRaw(c.cut);
            // Waits far longer than the client's 100 ms, so the '-' has time to arrive.
            if (peer.ReadByte(5000) != '-') return;
            peer.SendPacket("OK");
            peer.ExpectAck();
        });
        ProtocolClient client(server.port());
        ASSERT_TRUE(client.connected());
        ProtocolTestSeam::SetReplyTimeout(client.protocol(), 100);
        ASSERT_EQ(1, client->putpkt("g", 1));
        EXPECT_EQ(2, client->getpkt(false)) << c.cut;
        Finish(client, server);
        EXPECT_EQ("$g#67-+", server.Received()) << c.cut;
        EXPECT_TRUE(listWin.Contains(c.message)) << c.cut;
    }
}

// 300 characters and a terminator do not fit the initial 128 bytes, so the buffer has to grow
// while the reply is received. The reported size and the real capacity must agree afterwards.
TEST(Getpkt, LongReplyGrowsThePacketBuffer) {
    const std::string data(300, '5');
    RspScriptServer server([&](RspPeer& peer) {
        peer.NextPacket();
        peer.Reply(data);
    });
    ProtocolClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(128, client->PacketBufferSize());
    ASSERT_EQ(1, client->putpkt("g", 1));
    EXPECT_EQ(300, client->getpkt(false));
    EXPECT_EQ(data, client->packet());
    EXPECT_EQ(512, client->PacketBufferSize());
    EXPECT_EQ(512u, ProtocolTestSeam::BufferCapacity(client.protocol()));
    Finish(client, server);
}

TEST(Getpkt, WaitWithoutLimitEndsOnReadCancel) {
    RspScriptServer server([](RspPeer& peer) {
        peer.NextPacket();
        // Stays silent, so only the cancel can end the client's wait.
        peer.ReadByte(20000);
    });
    ProtocolClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(1, client->putpkt("g", 1));
    // One cancel ends the wait, wherever between the reads it lands.
    std::thread canceller([&] {
        // Gives getpkt time to start waiting, though the result must not depend on it.
        plat::SleepMs(50);
        client.cell().serial->CancelRead();
    });
    EXPECT_EQ(-1, client->getpkt(true));
    // Needed before Finish, as the thread uses the client's connection, and before the thread
    // object is destroyed, since destroying a joinable std::thread ends the program.
    canceller.join();
    Finish(client, server);
    EXPECT_EQ("$g#67", server.Received());  // no '-' and no '+' when waiting without limit
}

// Two ways to pass the limit: "plain" by the bytes sent, "runs" by expansion, where each two-byte
// "*\xff" stands for 0xff - 29 = 226 more copies. Neither may make the buffer grow without bound.
TEST(Bounds, EndlessFrameEndsInAFailedGetpkt) {
    ListWinCapture listWin;
    struct Case {
        const char* name;
        std::string unit;
    } cases[] = {
        {"plain", "aaaaaaaa"},
        {"runs", "*\xff*\xff*\xff*\xff"},
    };
    for (const Case& c : cases) {
        listWin.Clear();
        // More than the client is willing to read for one packet in all
        // three tries.
        const size_t total = 4 * static_cast<size_t>(RSP_MAX_FRAME_LENGTH) + 64;
        RspScriptServer server([&](RspPeer& peer) {
            std::string chunk;
            while (chunk.size() < 65536) chunk += c.unit;
            peer.NextPacket();
            // Opens a frame that never gets its '#'; the 'a' gives the first run a character to
            // repeat.
            peer.SendRaw("$a");
            // Whole chunks are sent, so the amount is total or a little more.
            for (size_t sent = 0; sent < total; sent += chunk.size()) peer.SendRaw(chunk);
            while (peer.ReadByte(5000) >= 0) {}
        });
        ProtocolClient client(server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_EQ(1, client->putpkt("g", 1));
        EXPECT_EQ(-1, client->getpkt(false)) << c.name;
        EXPECT_STREQ("", client->packet());
        // The one byte above the limit leaves room for the terminator.
        EXPECT_LE(client->PacketBufferSize(), RSP_MAX_FRAME_LENGTH + 1) << c.name;
        EXPECT_EQ(static_cast<size_t>(client->PacketBufferSize()), ProtocolTestSeam::BufferCapacity(client.protocol()));
        EXPECT_TRUE(listWin.Contains("ReadFrame : packet too long")) << c.name;
        Finish(client, server);
        // The frame that is too long is refused once; the rest of it is no
        // frame, and more of it than any frame ends the wait.
        EXPECT_EQ("$g#67-", server.Received()) << c.name;
    }
}
