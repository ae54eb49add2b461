// A server that misbehaves as a hostile or buggy GDB server would: textual
// errors and text where data belongs, partial replies, requests never
// answered or answered too late, stray bytes instead of acknowledgements,
// damaged stop replies, lost acknowledgements, a stall in the middle of a
// reply, blocks that wrap the address space and a tiny packet size. Every
// call must end within its bound with a result that is true: a failure is
// never reported as success, and bytes never read never pass as data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"
#include "tests/support/protocol_seam.h"
#include "tests/support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char kFeatures[] = "PacketSize=1000";

// The reply time-out T of these cases, and the bounds in units of it: an
// acknowledged request whose reply never comes ends after the reply wait
// of 3T, one never acknowledged after the acknowledgement wait of 4T (with
// room for a scheduler's delays).
constexpr int kT = 100;
constexpr long long kSlackMs = 300;
constexpr long long kReplyBoundMs = 3 * kT + kSlackMs;
constexpr long long kAckBoundMs = 4 * kT + kSlackMs;

RdpBreakpoint Breakpoint(uint32_t address) {
    RdpBreakpoint bp{};
    bp.address = address;
    bp.length = 4;
    return bp;
}

// The CM3 "g" image: r0..r15, the eight 12-byte floating-point registers and
// their status, then xPSR; digits in the case given.
std::string Image(const std::vector<uint32_t>& core, bool upper) {
    std::string image;
    for (uint32_t r = 0; r < 16; ++r) {
        const uint32_t v = r < core.size() ? core[r] : 0;
        for (int j = 0; j < 4; ++j) image += HexFixed((v >> (8 * j)) & 0xFF, 2);
    }
    image += std::string(8 * 24 + 8, '0') + "00000001";
    if (upper)
        for (char& c : image) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return image;
}

int FetchOne(ProtocolClient& client, uint32_t number, uint32_t* value) {
    RdpRegFetch request{&number, value, 1};
    return client->FetchReg(&request);
}

// Requests a script's peer has read, with '$' frames only.
std::vector<std::string> FramesIn(const std::string& wire) {
    std::vector<std::string> frames;
    for (size_t at = wire.find('$'); at != std::string::npos; at = wire.find('$', at + 1)) {
        const size_t end = wire.find('#', at);
        if (end == std::string::npos) break;
        frames.push_back(wire.substr(at + 1, end - at - 1));
    }
    return frames;
}

}  // namespace

// Only hex of the right size is a memory reply: the textual error form,
// text, too much data or half a byte fail the block.
TEST(MisbehavingServer, MemoryReplyThatIsNotDataFailsTheBlock) {
    const char* replies[] = {"E.badaddr", "zz11", "E01", "OK", "112233445566778899", "1122334", ""};
    for (const char* reply : replies) {
        OrderedServer server({kFeatures, reply});
        ProtocolClient client(server.port(), true, kT);
        ASSERT_EQ(0, client.openResult());
        std::vector<uint8_t> buffer(8, 0xEE);
        EXPECT_EQ(1, ReadBlock(client, 0x20000000, &buffer)) << reply;
        Finish(client, server.server());
        EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "m20000000,8"}), server.Requests()) << reply;
    }
}

// A legal partial reply: the rest is asked for from where it ended.
TEST(MisbehavingServer, PartialMemoryReplyIsContinuedFromWhereItEnded) {
    OrderedServer server({kFeatures, "0102", "030405", "060708"});
    ProtocolClient client(server.port(), true, kT);
    ASSERT_EQ(0, client.openResult());
    std::vector<uint8_t> buffer(8, 0xEE);
    EXPECT_EQ(0, ReadBlock(client, 0x20000000, &buffer));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), buffer);
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "m20000000,8", "m20000002,6", "m20000005,3"}),
              server.Requests());
}

TEST(MisbehavingServer, UnansweredZ0FailsAndIsRemovedOnceTheLinkIsBack) {
    // The server acknowledges "Z0" and answers never, or only after the
    // client gave up (it planted the breakpoint all the same).
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "late" : "never");
        std::atomic<bool> lateSent{false};
        RspScriptServer server([late, &lateSent](RspPeer& peer) {
            if (!ServeOpen(peer, kFeatures) || peer.NextPacket() != "Z0,8000200,4") return;
            if (late) {
                SleepMs(3 * kT + 2 * kT);
                peer.SendPacket("OK");
                lateSent = true;
            }
            std::string request;
            while (peer.ReadPacket(&request, true, 6000)) peer.SendPacket(request[0] == 'm' ? "00bf00bf" : "OK");
        });
        ProtocolClient client(server.port(), true, kT);
        ASSERT_EQ(0, client.openResult());
        RdpBreakpoint bp = Breakpoint(0x08000200);
        const auto start = Clock::now();
        EXPECT_EQ(1, client->InsertBP(&bp));
        EXPECT_LE(MsSince(start), kReplyBoundMs);
        // Neither learnt as unsupported nor as supported.
        EXPECT_EQ(SUPPORT_UNKNOWN, client->Support(PACKET_Z0));
        // The late "OK" arrives before the next request.
        if (late) {
            ASSERT_TRUE(WaitUntil([&] { return lateSent.load(); }));
        }
        std::vector<uint8_t> four(4, 0xEE);
        EXPECT_EQ(0, ReadBlock(client, 0x08000200, &four));
        EXPECT_EQ(0xbf, four[3]);
        Finish(client, server);
        EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "Z0,8000200,4", "z0,8000200,4", "m8000200,4"}),
                  FramesIn(server.Received()));
    }
}

TEST(MisbehavingServer, UnansweredRemovalFails) {
    RspScriptServer server([](RspPeer& peer) {
        if (!ServeOpen(peer, kFeatures) || !peer.Exchange("Z0,8000200,4", "OK")) return;
        peer.NextPacket();  // "z0", acknowledged, never answered
        while (peer.ReadByte(kReplyBoundMs + 2000) >= 0) {}
    });
    ProtocolClient client(server.port(), true, kT);
    ASSERT_EQ(0, client.openResult());
    RdpBreakpoint bp = Breakpoint(0x08000200);
    ASSERT_EQ(0, client->InsertBP(&bp));
    const auto start = Clock::now();
    EXPECT_EQ(1, client->RemoveBP(&bp));
    EXPECT_LE(MsSince(start), kReplyBoundMs);
    Finish(client, server);
}

// An image in upper-case hex whose first digit is 'E' is an image; only "E"
// and exactly two digits is an error.
TEST(MisbehavingServer, LongImageBeginningWithEIsAnImage) {
    for (uint32_t r0 : {0xE1u, 0xEFu, 0x0Eu}) {
        const std::string image = Image({r0, 0x22, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08000131}, true);
        OrderedServer server({kFeatures, image});
        ProtocolClient client(server.port(), true, kT);
        ASSERT_EQ(0, client.openResult());
        uint32_t value = 0;
        EXPECT_EQ(0, FetchOne(client, 0, &value)) << image.substr(0, 8);
        EXPECT_EQ(r0, value);
        EXPECT_EQ(0, FetchOne(client, 15, &value));
        EXPECT_EQ(0x08000131u, value);
        Finish(client, server.server());
    }
}

// A byte every T/2 in place of the acknowledgement, or of the reply: the
// time-outs are deadlines for the whole packet.
TEST(MisbehavingServer, StrayBytesNeverStretchTheDeadlines) {
    for (bool acknowledged : {false, true}) {
        SCOPED_TRACE(acknowledged ? "instead of the reply" : "instead of the acknowledgement");
        std::atomic<bool> done{false};
        RspScriptServer server([&done, acknowledged](RspPeer& peer) {
            if (!ServeOpen(peer, kFeatures)) return;
            peer.NextPacket(acknowledged);
            for (int i = 0; i < 16 && !done; ++i) {
                peer.SendRaw("x");
                SleepMs(kT / 2);
            }
        });
        ProtocolClient client(server.port(), true, kT);
        ASSERT_EQ(0, client.openResult());
        std::vector<uint8_t> buffer(8, 0xEE);
        const auto start = Clock::now();
        EXPECT_EQ(1, ReadBlock(client, 0x20000000, &buffer));
        const long long took = MsSince(start);
        EXPECT_LE(took, acknowledged ? kReplyBoundMs : kAckBoundMs);
        EXPECT_GE(took, acknowledged ? 3 * kT - 10 : 4 * kT - 10);
        EXPECT_EQ(0xEE, buffer[0]);
        done = true;
        Finish(client, server);
    }
}

// A stop reply with a bad checksum during a run gets '-' at once, and the
// repeat ends the run.
TEST(MisbehavingServer, DamagedStopReplyIsRefusedAtOnce) {
    std::atomic<long long> nakAfterMs{-1};
    RspScriptServer server([&](RspPeer& peer) {
        if (!ServeOpen(peer, kFeatures) || !peer.Exchange("vCont?", "vCont;c;C;s;S")) return;
        if (peer.NextPacket() != "vCont;c") return;
        SleepMs(200);
        std::string damaged = RspFrame("T05thread:1;");
        damaged[damaged.size() - 1] = damaged[damaged.size() - 1] == '0' ? '1' : '0';
        const auto sent = Clock::now();
        peer.SendRaw(damaged);
        if (peer.ReadByte(5000) != '-') return;
        nakAfterMs = MsSince(sent);
        peer.Reply("T05thread:1;");
    });
    ProtocolClient client(server.port(), true, kT);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest run{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, 0, 0};
    const auto start = Clock::now();
    EXPECT_EQ(0, client->Execute(&run));
    EXPECT_LE(MsSince(start), 1500);
    EXPECT_EQ(5, run.stopSignal);
    Finish(client, server);
    EXPECT_GE(nakAfterMs.load(), 0);
    EXPECT_LE(nakAfterMs.load(), 500);
}

// The stop reply of a step without the step's acknowledgement: a frame
// before a request's '+' never answers it (it is what a copy of an earlier
// reply looks like), so the step fails within the acknowledgement wait, is
// not sent again, and the frame is dropped.
TEST(MisbehavingServer, StopReplyInPlaceOfTheAcknowledgementIsNotTheStepsReply) {
    RspScriptServer server([](RspPeer& peer) {
        if (!ServeOpen(peer, kFeatures) || !peer.Exchange("vCont?", "vCont;c;C;s;S")) return;
        if (peer.NextPacket(false) != "vCont;s") return;
        if (!peer.Reply("T05thread:1;")) return;
        peer.ReadByte(2500);  // a second step would come here
    });
    ProtocolClient client(server.port(), true, kT);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest run{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, 0, 0};
    const auto start = Clock::now();
    EXPECT_EQ(1, client->Step(&run));
    EXPECT_LE(MsSince(start), kT + kSlackMs);
    EXPECT_EQ(1u, ProtocolTestSeam::Stats(client.protocol()).staleFrames);
    Finish(client, server);
    const std::vector<std::string> frames = FramesIn(server.Received());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "vCont?", "vCont;s"}), frames);
}

// A step never acknowledged nor answered fails within the acknowledgement
// time-out and is not sent again: the target may have stepped.
TEST(MisbehavingServer, UnacknowledgedStepIsNotRepeated) {
    RspScriptServer server([](RspPeer& peer) {
        if (!ServeOpen(peer, kFeatures) || !peer.Exchange("vCont?", "vCont;c;C;s;S")) return;
        peer.NextPacket(false);
        peer.ReadByte(3000);
    });
    ProtocolClient client(server.port(), true, kT);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest run{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, 0, 0};
    const auto start = Clock::now();
    EXPECT_EQ(1, client->Step(&run));
    EXPECT_LE(MsSince(start), kT + kSlackMs);
    Finish(client, server);
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "vCont?", "vCont;s"}), FramesIn(server.Received()));
}

namespace {

// A server that behaves like gdbserver: it acknowledges every request,
// answers it, and sends its last reply again for every '-'. Its first "g"
// reply stalls in the middle for longer than the client waits.
void ServeWithAStall(RspPeer& peer, const std::string& image, int stallMs) {
    std::string last;
    bool stalled = false;
    for (;;) {
        const int c = peer.ReadByte(6000);
        if (c < 0) return;
        if (c == '-' && !last.empty()) peer.SendRaw(last);
        if (c != '$') continue;
        std::string request;
        for (int d; (d = peer.ReadByte(2000)) != '#';) {
            if (d < 0) return;
            request.push_back(static_cast<char>(d));
        }
        peer.ReadByte(2000);
        peer.ReadByte(2000);
        peer.SendRaw("+");
        std::string reply = "OK";
        if (request == kQSupported) reply = kFeatures;
        if (request == "g") reply = image;
        if (request[0] == 'm') reply = "0102030405060708";
        last = RspFrame(reply);
        if (request == "g" && !stalled) {
            stalled = true;
            peer.SendRaw(last.substr(0, last.size() / 2));
            SleepMs(stallMs);
            peer.SendRaw(last.substr(last.size() / 2));
        } else {
            peer.SendRaw(last);
        }
    }
}

}  // namespace

// After a reply stalled past the time-out, its late frames never pass as
// the replies of later requests, and a wrong image is never cached.
TEST(MisbehavingServer, StallInTheMiddleOfAReplyNeverShiftsLaterReplies) {
    const std::string image = Image({0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08000131}, false);
    RspScriptServer server([&](RspPeer& peer) { ServeWithAStall(peer, image, 3 * kT + kSlackMs); });
    ProtocolClient client(server.port(), false, kT);
    ASSERT_EQ(0, client->Open(0));
    uint32_t pc = 0;
    auto start = Clock::now();
    EXPECT_EQ(1, FetchOne(client, 15, &pc));
    EXPECT_LE(MsSince(start), kReplyBoundMs);
    // Each later call either fails or is right; within a few calls the link
    // is in step again.
    int rightReads = 0;
    int rightFetches = 0;
    for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> buffer(8, 0xEE);
        start = Clock::now();
        const int read = ReadBlock(client, 0x20000000, &buffer);
        EXPECT_LE(MsSince(start), 6000);
        if (read == 0) {
            EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), buffer);
            ++rightReads;
        }
        start = Clock::now();
        pc = 0;
        const int fetched = FetchOne(client, 15, &pc);
        EXPECT_LE(MsSince(start), 6000);
        if (fetched == 0) {
            EXPECT_EQ(0x08000131u, pc);
            ++rightFetches;
        }
    }
    EXPECT_GE(rightReads, 2);
    EXPECT_GE(rightFetches, 2);
    Finish(client, server);
}

TEST(MisbehavingServer, BlocksThatWrapTheAddressSpaceAreRefusedUnsent) {
    ListWinCapture listWin;
    OrderedServer server({kFeatures, "OK", "OK"});
    ProtocolClient client(server.port(), true, kT);
    ASSERT_EQ(0, client.openResult());
    std::vector<uint8_t> block(32, 0x5A);
    EXPECT_EQ(1, WriteBlock(client, 0xFFFFFFF0u, &block));
    EXPECT_TRUE(listWin.Contains("Memory block wraps past 0xFFFFFFFF, not written"));
    EXPECT_EQ(1, ReadBlock(client, 0xFFFFFFF0u, &block));
    EXPECT_TRUE(listWin.Contains("Memory block wraps past 0xFFFFFFFF, not read"));
    // Up to the last address is no wrap.
    std::vector<uint8_t> last(16, 0x5A);
    EXPECT_EQ(0, WriteBlock(client, 0xFFFFFFF0u, &last));
    Finish(client, server.server());
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("X" + HexNumber(0xFFFFFFF0u) + ",0:", requests[2]);
    EXPECT_EQ("X" + HexNumber(0xFFFFFFF0u) + ",10:", requests[3].substr(0, 13));
}

// "PacketSize" below 64: no request is larger than announced; what cannot
// fit is refused with a message.
TEST(MisbehavingServer, SmallPacketSizeIsHonoured) {
    ListWinCapture listWin;
    RspScriptServer server(RspScriptServer::Table([](const std::string& request, std::string* reply) {
        if (request == kQSupported) *reply = "PacketSize=20";
        else if (request[0] == 'm') *reply = std::string(2 * std::stoul(request.substr(request.find(',') + 1), nullptr, 16), '7');
        else *reply = "OK";
        return true;
    }));
    ProtocolClient client(server.port(), true, kT);
    ASSERT_EQ(0, client.openResult());
    EXPECT_EQ(32, client->RequestPacketSize());
    std::vector<uint8_t> buffer(40, 0);
    EXPECT_EQ(0, ReadBlock(client, 0x20000000, &buffer));
    EXPECT_EQ(0x77, buffer[39]);
    std::vector<uint8_t> data(40, 0x21);
    EXPECT_EQ(0, WriteBlock(client, 0x20000000, &data));
    Finish(client, server);
    const std::string wire = server.Received();
    // Every frame after the "qSupported" that announced the size.
    for (size_t at = wire.find('$', 1); at != std::string::npos; at = wire.find('$', at + 1)) {
        const size_t end = wire.find('#', at);
        ASSERT_NE(std::string::npos, end);
        EXPECT_LE(end + 3 - at, 32u) << wire.substr(at, end + 3 - at);
    }

    // Announced 8: not even a read request fits.
    OrderedServer tiny({"PacketSize=8"});
    ProtocolClient third(tiny.port(), true);
    ASSERT_EQ(0, third.openResult());
    listWin.Clear();
    std::vector<uint8_t> one(1, 0);
    EXPECT_EQ(1, ReadBlock(third, 0x20000000, &one));
    EXPECT_TRUE(listWin.Contains("Request larger than the server's packet size, not sent"));
    Finish(third, tiny.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?"}), tiny.Requests());
}
