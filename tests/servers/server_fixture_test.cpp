// The other GDB servers of tests/servers against a bare protocol client: each
// starts, serves the demo program, stops at a breakpoint on demo_tick (or,
// with a program that ends, reports the end), and is gone without
// leftovers. What a driver session does with them is
// tests/e2e/servers_e2e.sh's part.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "platform/net.h"
#include "tests/support/rsp_peer.h"
#include "tests/support/server_target.h"
#include "tests/support/unix_helper.h"

namespace {

struct Server {
    const char* name;
    int breakpointKind;  // 2 for Thumb code, 4 for ARM code
    bool haltsWhileRunning;
    // What qSupported is answered with: a list with "PacketSize", a list
    // without it, or nothing (an empty reply).
    enum Features { kPacketSize, kList, kEmpty } features;
    // For a program that ends by itself: the start of the reply to "c".
    const char* end;
};

// QEMU's user-mode stub reads nothing while the program runs.
const Server kServers[] = {
    {"lm3s6965evb", 2, true, Server::kPacketSize, nullptr},
    {"mps2-an385", 2, true, Server::kPacketSize, nullptr},
    {"mps2-an386", 2, true, Server::kPacketSize, nullptr},
    {"mps2-an505", 2, true, Server::kPacketSize, nullptr},
    {"netduinoplus2", 2, true, Server::kPacketSize, nullptr},
    {"versatilepb", 4, true, Server::kPacketSize, nullptr},
    {"qemu-user", 4, false, Server::kPacketSize, nullptr},
    {"gdbserver", 4, true, Server::kPacketSize, nullptr},
    {"gdbserver-tcp", 4, true, Server::kPacketSize, nullptr},
    {"gdbserver-threads", 4, true, Server::kPacketSize, nullptr},
    {"gdbserver-exit", 4, true, Server::kPacketSize, "W07"},
    {"gdbserver-killed", 4, true, Server::kPacketSize, "X09"},
    {"mgba", 4, true, Server::kList, nullptr},
    {"desmume", 4, true, Server::kEmpty, nullptr},
};

void PrintTo(const Server& server, std::ostream* out) { *out << server.name; }

// gdbserver compresses its replies: "X*n" is X and n - 29 more of it.
std::string Expanded(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '*' && !out.empty() && i + 1 < data.size()) {
            out.append(static_cast<size_t>(static_cast<unsigned char>(data[i + 1]) - 29), out.back());
            ++i;
        } else {
            out.push_back(data[i]);
        }
    }
    return out;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

bool IsStopReply(const std::string& reply) {
    return !reply.empty() && (reply[0] == 'T' || reply[0] == 'S');
}

class Client {
public:
    explicit Client(uint16_t port) : fd_(plat::SocketCreateTcp()), peer_(fd_) {
        if (fd_ >= 0 && plat::SocketConnect(fd_, LoopbackAddress(), port) != plat::kConnectDone) peer_.Close();
        else connected_ = fd_ >= 0;
    }
    ~Client() { peer_.Close(); }
    bool connected() const { return connected_; }

    // The reply's data, "<ack>" when the request was not acknowledged.
    std::string Ask(const std::string& request, int timeoutMs = 10000) {
        peer_.SendPacket(request);
        if (!peer_.ExpectAck(timeoutMs)) return "<ack>";
        return Expanded(peer_.NextPacket(true, timeoutMs));
    }
    void Send(const std::string& request) {
        peer_.SendPacket(request);
        peer_.ExpectAck(10000);
    }
    std::string Next(int timeoutMs) { return peer_.NextPacket(true, timeoutMs); }
    void Interrupt() { peer_.SendRaw("\x03"); }

private:
    plat::SocketFd fd_;
    RspPeer peer_;
    bool connected_ = false;
};

class ServerFixtureTest : public ::testing::TestWithParam<Server> {};

TEST_P(ServerFixtureTest, ServesTheDemoProgramAndStopsAtABreakpoint) {
    const Server& server = GetParam();
    ServerTarget target(server.name);
    QMX_START_SERVER_OR_SKIP(target);
    uint32_t tick = target.Symbol("demo_tick");
    ASSERT_NE(tick, 0u) << "no demo_tick in the program's symbols";

    Client client(target.port());
    ASSERT_TRUE(client.connected());
    const std::string features = client.Ask("qSupported:swbreak+;hwbreak+;xmlRegisters=arm;vContSupported+");
    switch (server.features) {
    case Server::kPacketSize:
        EXPECT_NE(features.find("PacketSize="), std::string::npos) << features;
        break;
    case Server::kList:
        EXPECT_NE(features.find("swbreak+"), std::string::npos) << features;
        break;
    case Server::kEmpty:
        EXPECT_EQ("", features);
        break;
    }
    // gdbserver picks its thread from this query; every GDB client sends it.
    EXPECT_TRUE(IsStopReply(client.Ask("?")));
    if (server.end) {
        // The end of the program, in the multiprocess form or not.
        EXPECT_EQ(0u, client.Ask("c", 30000).find(server.end));
        client.Send("k");
        return;
    }
    std::string registers = client.Ask("g");
    EXPECT_GE(registers.size(), 16u * 8u) << registers;
    std::string code = client.Ask("m" + Hex(tick) + ",4");
    EXPECT_EQ(code.size(), 8u) << code;

    std::string breakpoint = "0," + Hex(tick) + "," + std::to_string(server.breakpointKind);
    ASSERT_EQ(client.Ask("Z" + breakpoint), "OK");
    EXPECT_TRUE(IsStopReply(client.Ask("c", 30000)));
    std::string pcStop = client.Ask("g");
    // r15 is the sixteenth 32-bit register of every layout, little-endian.
    ASSERT_GE(pcStop.size(), 16u * 8u);
    std::string pc = pcStop.substr(15 * 8, 8);
    char expected[9];
    std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x", tick & 0xff, (tick >> 8) & 0xff,
                  (tick >> 16) & 0xff, tick >> 24);
    EXPECT_EQ(pc, expected);
    EXPECT_EQ(client.Ask("z" + breakpoint), "OK");

    if (server.haltsWhileRunning) {
        client.Send("c");
        client.Interrupt();
        EXPECT_TRUE(IsStopReply(client.Next(10000)));
    }
    client.Send("k");
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerFixtureTest, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
