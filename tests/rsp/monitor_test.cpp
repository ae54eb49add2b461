// Monitor commands through CRDP::Command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"

namespace {

const char kFeatures[] = "swbreak+";  // keeps the packet size at 128

struct Output {
    Output() { std::memset(bytes, '#', sizeof bytes); std::strcpy(bytes, "unchanged"); }
    char bytes[RDP_MONITOR_OUTPUT_SIZE + 64];
};

int Monitor(ProtocolClient& client, const char* text, Output* out) {
    return client->Command(RDP_CMD_MONITOR, reinterpret_cast<uintptr_t>(text), out->bytes);
}

}  // namespace

TEST(Monitor, RepliesAndResults) {
    struct Case {
        std::vector<std::string> replies;
        int result;
        std::string output;
    } cases[] = {
        {{"OK"}, 0, "unchanged"},
        {{Packets("O48656c6c6f0a", "O", "OK")}, 0, "unchanged"},  // console output is dropped
        {{"48656c6c6f"}, 0, "Hello"},
        {{Packets("O4869", "48656C6C6F")}, 0, "Hello"},
        {{"E01"}, 1, "unchanged"},
        {{"E0A"}, 0, "\xe0"},   // not two decimal digits: a hex result
        {{"E012"}, 0, "\xe0\x12"},
        {{""}, 1, "unchanged"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> replies{kFeatures};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        OrderedServer server(replies);
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());
        Output out;
        EXPECT_EQ(c.result, Monitor(client, "reset", &out)) << c.replies.back();
        EXPECT_EQ(c.output, out.bytes) << c.replies.back();
        Finish(client, server.server());
        EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "qRcmd,7265736574"}), server.Requests());
    }
}

TEST(Monitor, LengthLimitOfThePacketSize) {
    const std::string fits(57, 'a');
    const std::string tooLong(58, 'a');
    OrderedServer server({kFeatures, "OK"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    ASSERT_EQ(128, client->PacketBufferSize());
    Output out;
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
    EXPECT_EQ(std::string(RDP_MONITOR_OUTPUT_SIZE - 1, 'A'), out.bytes);
    EXPECT_EQ('#', out.bytes[RDP_MONITOR_OUTPUT_SIZE]);  // nothing written past the buffer
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "qRcmd,"}), server.Requests());
}

TEST(Monitor, NoReplyFails) {
    RspScriptServer server([](RspPeer& peer) {
        if (!ServeOpen(peer, kFeatures)) return;
        peer.NextPacket();
        while (peer.ReadByte(5000) >= 0) {}
    });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    Output out;
    EXPECT_EQ(1, Monitor(client, "reset", &out));
    EXPECT_STREQ("unchanged", out.bytes);
    Finish(client, server);
}
