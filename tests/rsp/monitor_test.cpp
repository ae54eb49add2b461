// Monitor commands through CRDP::Command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"

namespace {

// It comes first in each OrderedServer list, since a client's first request is qSupported; the "?"
// after it takes no reply from the list.
const char kFeatures[] = "swbreak+";  // keeps the packet size at 128

// The text "unchanged" shows whether a command wrote to the buffer at all. The 64 bytes past
// RDP_MONITOR_OUTPUT_SIZE keep their '#' unless a result runs over the end, so the memset has to
// come before the strcpy.
struct Output {
    Output() { std::memset(bytes, '#', sizeof bytes); std::strcpy(bytes, "unchanged"); }
    char bytes[RDP_MONITOR_OUTPUT_SIZE + 64];
};

int Monitor(ProtocolClient& client, const char* text, Output* out) {
    return client->Command(RDP_CMD_MONITOR, reinterpret_cast<uintptr_t>(text), out->bytes);
}

}  // namespace

// The result goes to the caller's buffer; console output before it to the
// output window, one message per line (a partial line at the command's
// end).
TEST(Monitor, RepliesAndResults) {
    using Lines = std::vector<std::string>;
    // Each row's replies all answer the one qRcmd. In the third row the packets decode to "Hel",
    // "lo\nwo" and "rld": lines are joined across packets, and the unfinished "world" is shown
    // with a newline added when "OK" ends the command. In the "E0A" row the odd last digit is
    // dropped, which leaves the single byte 0xe0.
    struct Case {
        std::vector<std::string> replies;
        int result;
        std::string output;
        Lines shown;
    } cases[] = {
        {{"OK"}, 0, "unchanged", {}},
        {{Packets("O48656c6c6f0a", "O", "OK")}, 0, "unchanged", {"Hello\n"}},
        {{Packets("O48656c", "O6c6f0a776f", "O726c64", "OK")}, 0, "unchanged", {"Hello\n", "world\n"}},
        {{"48656c6c6f"}, 0, "Hello", {}},
        {{Packets("O4869", "48656C6C6F")}, 0, "Hello", {"Hi\n"}},
        {{Packets("O4869", "E01")}, 1, "unchanged", {"Hi\n"}},
        {{"E01"}, 1, "unchanged", {}},
        {{"E0A"}, 0, "\xe0", {}},   // not two decimal digits: a hex result
        {{"E012"}, 0, "\xe0\x12", {}},
        {{""}, 1, "unchanged", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replies.back());
        ListWinCapture window;
        std::vector<std::string> replies{kFeatures};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        OrderedServer server(replies);
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());
        Output out;
        EXPECT_EQ(c.result, Monitor(client, "reset", &out));
        EXPECT_EQ(c.output, out.bytes);
        EXPECT_EQ(c.shown, window.Messages());
        Finish(client, server.server());
        // The command text travels as two hex digits per character: "reset" is 72 65 73 65 74.
        EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "qRcmd,7265736574"}), server.Requests());
    }
}

// A server whose console output goes on and on: the command fails once the
// output passes 64 KiB, what came until then shown, and the next command
// finds the link in step again.
TEST(Monitor, EndlessOutputBoundedInBytes) {
    ListWinCapture window;
    // 1024 bytes with the newline, so a packet holds 1 + 2048 characters and fits the PacketSize
    // of 0x1000 = 4096.
    const std::string line = std::string(1023, 'a') + "\n";
    const std::string packet = "O" + HexBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    RspScriptServer server([&packet](RspPeer& peer) {
        if (!ServeOpen(peer, "PacketSize=1000")) return;
        if (peer.NextPacket().rfind("qRcmd,", 0) != 0) return;
        // 80 KiB in all, 16 lines more than the limit lets through.
        for (int i = 0; i < 80; ++i) peer.SendPacket(packet);
        peer.SendPacket("OK");
        std::string request;
        // Serves the second command, and goes on until the client closes or stays silent.
        while (peer.ReadPacket(&request, true, 5000))
            if (request.rfind("qRcmd,", 0) == 0) peer.SendPacket("OK");
    });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    Output out;
    EXPECT_EQ(1, Monitor(client, "help", &out));
    size_t lines = 0;
    // 64 lines of 1024 bytes are exactly 64 KiB; the 65th would pass the limit.
    for (const std::string& message : window.Messages()) lines += message == line;
    EXPECT_EQ(64u, lines);
    EXPECT_TRUE(window.Contains("Monitor command abandoned"));
    EXPECT_EQ(0, Monitor(client, "help", &out));
    // The buffer is the one the failed command was given, so neither command has written to it.
    EXPECT_STREQ("unchanged", out.bytes);
    Finish(client, server);
}

// The same in time: output that keeps coming, each packet well within the
// reply time-out, ends the command after 10 reply time-outs (and at most
// the one packet then awaited).
TEST(Monitor, EndlessOutputBoundedInTime) {
    constexpr int kTimeoutMs = 100;
    ListWinCapture window;
    // Shared with the script through a reference, so it is declared before the server and outlives
    // the lambda.
    std::atomic<bool> stop{false};
    RspScriptServer server([&stop](RspPeer& peer) {
        if (!ServeOpen(peer, "PacketSize=1000")) return;
        if (peer.NextPacket().rfind("qRcmd,", 0) != 0) return;
        // Ends the script even if the command never gives up and stop is never set.
        const uint64_t deadline = plat::MonotonicMs() + 10000;
        while (!stop && plat::MonotonicMs() < deadline) {
            peer.SendPacket("O2e0a");
            // A tenth of the reply time-out, so no single wait runs out and only the limit on the
            // whole command can end it.
            plat::SleepMs(10);
        }
    });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    // Set after the open, which therefore keeps its usual time-out.
    ProtocolTestSeam::SetReplyTimeout(client.protocol(), kTimeoutMs);
    Output out;
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(1, Monitor(client, "help", &out));
    const uint64_t took = plat::MonotonicMs() - start;
    // Must come before Finish, which waits for the script; its loop looks only at stop and the
    // deadline.
    stop = true;
    EXPECT_GE(took, 10u * kTimeoutMs);
    // With 100 ms the window is 1000 to 1799 ms; the extra 500 allow for a busy machine.
    EXPECT_LT(took, 13u * kTimeoutMs + 500);
    EXPECT_TRUE(window.Contains("Monitor command abandoned"));
    EXPECT_GT(window.Count(".\n"), 10u);
    Finish(client, server);
}

TEST(Monitor, LengthLimitOfThePacketSize) {
    // "qRcmd," and 57 characters in hex make 6 + 114 = 120 characters, one character more makes
    // 122; the limit for a 128-byte packet lies between them.
    const std::string fits(57, 'a');
    const std::string tooLong(58, 'a');
    OrderedServer server({kFeatures, "OK"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    ASSERT_EQ(128, client->PacketBufferSize());
    Output out;
    // Refused before anything is sent: the request is missing from the list below, and the only
    // "OK" is still there for the text that fits.
    EXPECT_EQ(1, Monitor(client, tooLong.c_str(), &out));
    EXPECT_EQ(0, Monitor(client, fits.c_str(), &out));
    Finish(client, server.server());
    std::string hex;
    for (int i = 0; i < 57; ++i) hex += "61";
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "qRcmd," + hex}),
              server.Requests());
}

TEST(Monitor, NullTextAndLongResult) {
    std::string result;
    for (int i = 0; i < 1100; ++i) result += "41";
    OrderedServer server({kFeatures, result});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    Output out;
    EXPECT_EQ(0, Monitor(client, nullptr, &out));
    // The result of 1100 bytes is cut so that the terminating NUL still fits in the buffer.
    EXPECT_EQ(std::string(RDP_MONITOR_OUTPUT_SIZE - 1, 'A'), out.bytes);
    EXPECT_EQ('#', out.bytes[RDP_MONITOR_OUTPUT_SIZE]);  // nothing written past the buffer
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "qRcmd,"}), server.Requests());
}

TEST(Monitor, NoReplyFails) {
    RspScriptServer server([](RspPeer& peer) {
        if (!ServeOpen(peer, kFeatures)) return;
        // Takes the command, then only reads, so the client meets silence and not an error reply.
        peer.NextPacket();
        while (peer.ReadByte(5000) >= 0) {}
    });
    ProtocolClient client(server.port(), true, 100);
    ASSERT_EQ(0, client.openResult());
    Output out;
    EXPECT_EQ(1, Monitor(client, "reset", &out));
    EXPECT_STREQ("unchanged", out.bytes);
    Finish(client, server);
}
