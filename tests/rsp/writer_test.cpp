// The one writer: every byte to the server goes through the packet
// channel's writer under one lock, so that the interrupt byte of a halt,
// sent from another thread, never lands inside a request's frame or splits
// an acknowledgement from what it acknowledges. A server checks the stream
// byte by byte while one thread exchanges requests and another sends
// interrupts as fast as it can.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"

namespace {

constexpr int kExchanges = 400;

struct StreamCheck {
    std::atomic<int> interrupts{0};
    std::atomic<int> framesIntact{0};
    std::atomic<int> violations{0};
    std::string firstViolation;
};

// Answers every request with "OK" and checks that outside a frame only '+'
// and the interrupt byte come, and inside one nothing but its data: every
// frame's checksum must match.
void Serve(RspPeer& peer, StreamCheck* check) {
    peer.SetReadAhead(true);
    for (;;) {
        int c = peer.ReadByte(5000);
        if (c < 0) return;
        if (c == 0x03) {
            ++check->interrupts;
            continue;
        }
        if (c == '+') continue;
        if (c != '$') {
            if (check->violations++ == 0) check->firstViolation = "stray byte " + std::to_string(c);
            continue;
        }
        std::string data;
        unsigned sum = 0;
        while ((c = peer.ReadByte(5000)) != '#') {
            if (c < 0) return;
            if (c == 0x03 || c == '$') {
                if (check->violations++ == 0) check->firstViolation = "byte " + std::to_string(c) + " inside a frame";
            }
            data.push_back(static_cast<char>(c));
            sum += static_cast<unsigned>(c);
        }
        const int high = peer.ReadByte(5000), low = peer.ReadByte(5000);
        if (high < 0 || low < 0) return;
        const std::string digits{static_cast<char>(high), static_cast<char>(low)};
        if (std::stoul(digits, nullptr, 16) != (sum & 0xFF)) {
            if (check->violations++ == 0) check->firstViolation = "checksum of " + data;
        } else {
            ++check->framesIntact;
        }
        if (data == "k") return;
        peer.SendRaw("+" + RspFrame(data == "qSupported" ? "PacketSize=1000" : data == "?" ? "S05" : "OK"));
    }
}

}  // namespace

TEST(Writer, InterruptsFromAnotherThreadNeverSplitAFrame) {
    StreamCheck check;
    RspScriptServer server([&check](RspPeer& peer) { Serve(peer, &check); });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) client->Channel().SendInterrupt();
    });
    int replied = 0;
    for (int i = 0; i < kExchanges; ++i) {
        const std::string request = "QWriter" + std::string(static_cast<size_t>(i % 200), 'x');
        replied += client->Exchange(request).replied() ? 1 : 0;
        client->Channel().FinishOperation();
    }
    done = true;
    interrupter.join();
    client->Close();
    Finish(client, server);
    EXPECT_EQ(kExchanges, replied);
    EXPECT_EQ(0, check.violations.load()) << check.firstViolation;
    EXPECT_EQ(kExchanges + 3, check.framesIntact.load());
    EXPECT_GT(check.interrupts.load(), 0);
}
