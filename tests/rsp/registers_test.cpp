// Register access through the "g" image, "P" and the "G" fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"
#include "tests/support/protocol_seam.h"

namespace {

// A "g" reply in the ARM order: r0..r15, eight 12-byte floating-point
// registers, their status, then xPSR at digit 328 (336 digits in all).
std::string Image(const std::vector<uint32_t>& core, uint32_t xpsr) {
    std::string image;
    for (uint32_t r = 0; r < 16; ++r) {
        uint32_t v = r < core.size() ? core[r] : 0;
        for (int j = 0; j < 4; ++j) image += HexFixed((v >> (8 * j)) & 0xFF, 2);
    }
    image += std::string(8 * 24 + 8, '0');
    for (int j = 0; j < 4; ++j) image += HexFixed((xpsr >> (8 * j)) & 0xFF, 2);
    return image;
}

std::vector<uint32_t> Fetch(ProtocolClient& client, const std::vector<uint32_t>& numbers, int* result) {
    std::vector<uint32_t> values(numbers.size(), 0xDEADBEEF);
    RdpRegFetch request{numbers.data(), values.data(), static_cast<uint32_t>(numbers.size())};
    *result = client->FetchReg(&request);
    return values;
}

int Store(ProtocolClient& client, uint32_t number, uint32_t value) {
    RdpRegStore request{number, value};
    return client->StoreReg(&request);
}

// A qSupported reply that changes nothing here.
const char kFeatures[] = "swbreak+";

const std::vector<uint32_t> kCore = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                     0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0x20001000, 0x08000101, 0x08000130};

}  // namespace

TEST(Registers, FetchFromTheImage) {
    struct Case {
        std::string image;
        std::vector<uint32_t> numbers;
        std::vector<uint32_t> values;
    } cases[] = {
        {"0000000001000000", {0, 1, 2}, {0, 1, 0}},
        {Image(kCore, 0x01000000), {0, 16, 40, 15, 13}, {0x11, 0x01000000, 0, 0x08000130, 0x20001000}},
        {"xxxxxxxx0200000A", {0, 1}, {0, 0x0A000002}},      // unavailable digits read as 0
        {"30010008" "0102", {0, 1}, {0x08000130, 0}},       // a register cut short
        {"ABCDEF01", {0}, {0x01EFCDAB}},
    };
    for (const Case& c : cases) {
        OrderedServer server({kFeatures, c.image});
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());
        int result = -1;
        EXPECT_EQ(c.values, Fetch(client, c.numbers, &result)) << c.image;
        EXPECT_EQ(0, result);
        Finish(client, server.server());
        EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "g"}), server.Requests());
    }
}

TEST(Registers, OneGServesUntilAPWrite) {
    const std::string image = Image(kCore, 0x61000000);
    OrderedServer server({kFeatures, image, "OK", image, "OK"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    int result = -1;
    EXPECT_EQ(0x11u, Fetch(client, {0}, &result)[0]);
    EXPECT_EQ(0x22u, Fetch(client, {1}, &result)[0]);
    EXPECT_EQ(0, Store(client, 15, 0x08000130));
    EXPECT_TRUE(client->RegisterImageStale());
    EXPECT_EQ(0x61000000u, Fetch(client, {16}, &result)[0]);
    EXPECT_EQ(0, Store(client, 16, 0x01000000));
    EXPECT_EQ(SUPPORT_YES, client->Support(PACKET_P));
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "g", "Pf=30010008", "g", "P19=00000001"}),
              server.Requests());
}

TEST(Registers, FetchFails) {
    // "E01" to "g".
    OrderedServer server({kFeatures, "E01"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    int result = -1;
    Fetch(client, {0}, &result);
    EXPECT_EQ(1, result);
    EXPECT_TRUE(client->RegisterImageStale());
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "g"}), server.Requests());
}

// A late reply of a request given up on arrives before the '+' of "g" (as
// a server that answers in order sends it) and is dropped; console output
// before the image is not the image.
TEST(Registers, LateReplyAndConsoleOutputBeforeTheImage) {
    const std::string image = Image(kCore, 0);
    RspScriptServer server([&](RspPeer& peer) {
        if (!ServeOpen(peer) || !peer.Exchange("X20000000,0:", "") || peer.NextPacket() != "M20000000,1:00")
            return;
        std::string request;
        if (!peer.ReadPacket(&request, false) || request != "g") return;
        peer.SendPacket("OK");  // the write's reply, too late
        if (!peer.ExpectAck()) return;
        peer.SendRaw("+");
        peer.Reply("O6869");
        peer.Reply("x" + image.substr(1));
    });
    ProtocolClient client(server.port(), true, 100);
    ASSERT_EQ(0, client.openResult());
    uint8_t zero = 0;
    RdpMemBlock write{0x20000000, &zero, 1};
    EXPECT_EQ(1, client->WriteMem(&write));
    int result = -1;
    std::vector<uint32_t> values = Fetch(client, {0, 1}, &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ(0x01u, values[0]);  // the 'x' digit reads as 0
    EXPECT_EQ(0x22u, values[1]);
    EXPECT_EQ(1u, ProtocolTestSeam::Stats(client.protocol()).staleFrames);
    Finish(client, server);
}

TEST(Registers, PNotHandledFallsBackToG) {
    const std::string image = Image(kCore, 0x01000000);
    std::vector<uint32_t> written = kCore;
    written[0] = 0x12345678;
    std::vector<uint32_t> both = written;
    both[13] = 0x20002000;
    OrderedServer server({kFeatures, "", image, "OK", "OK"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    EXPECT_EQ(0, Store(client, 0, 0x12345678));
    EXPECT_EQ(SUPPORT_NO, client->Support(PACKET_P));
    EXPECT_FALSE(client->RegisterImageStale());
    EXPECT_EQ(0, Store(client, 13, 0x20002000));  // straight to "G"
    int result = -1;
    EXPECT_EQ((std::vector<uint32_t>{0x12345678, 0x20002000}), Fetch(client, {0, 13}, &result));
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "P0=78563412", "g", "G" + Image(written, 0x01000000),
                                        "G" + Image(both, 0x01000000)}),
              server.Requests());
}

TEST(Registers, StoreFailures) {
    ListWinCapture listWin;
    const std::string image = Image(kCore, 0);
    // "P" refused with an error; then, with "P" unsupported, a "G" refused.
    OrderedServer server({kFeatures, image, "E01", "", "E02"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    int result = -1;
    Fetch(client, {0}, &result);
    EXPECT_EQ(1, Store(client, 1, 5));
    EXPECT_FALSE(client->RegisterImageStale());  // an error leaves the image as it was
    EXPECT_EQ(1, Store(client, 40, 5));        // no "P" number: nothing sent
    EXPECT_EQ(1, Store(client, 2, 7));
    EXPECT_TRUE(listWin.Contains("DoStoreReg : store reg fail"));
    EXPECT_EQ(0x33u, Fetch(client, {2}, &result)[0]);  // restored, no new "g"
    Finish(client, server.server());
    std::vector<uint32_t> attempted = kCore;
    attempted[2] = 7;
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "g", "P1=05000000", "P2=07000000", "G" + Image(attempted, 0)}),
              server.Requests());
}

// The registers are those of the thread the last stop named, as in GDB: "Hg"
// selects it before its registers are first read or written, once per
// thread; an answer of any kind (an empty one from a server that does not
// know "Hg" included) holds for that thread, and a stop that names no
// thread leaves the one before.
TEST(Registers, ThreadOfTheLastStop) {
    const std::string image = Image(kCore, 0x61000000);
    OrderedServer server({kFeatures, "vCont;c;C;s;S", "T05thread:61;", "OK", image, "T05thread:61;", image, "OK",
                          "T05thread:p5f.62;", "", "OK", "T05thread:62;", image, "S05", image});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    auto run = [&client](int32_t expectedThread) {
        RdpRunRequest request{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
        EXPECT_EQ(0, client->Execute(&request));
        EXPECT_EQ(expectedThread, client->StopThread());
    };
    int result = -1;
    run(0x61);
    EXPECT_EQ(0x11u, Fetch(client, {0}, &result)[0]);
    EXPECT_EQ(0x22u, Fetch(client, {1}, &result)[0]);
    run(0x61);
    EXPECT_EQ(0x11u, Fetch(client, {0}, &result)[0]);
    EXPECT_EQ(0, Store(client, 1, 5));
    run(0x62);
    EXPECT_EQ(0, Store(client, 1, 6));
    run(0x62);
    EXPECT_EQ(0x11u, Fetch(client, {0}, &result)[0]);
    run(0x62);
    EXPECT_EQ(0x11u, Fetch(client, {0}, &result)[0]);
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "vCont?", "vCont;c", "Hg61", "g", "vCont;c", "g",
                                        "P1=05000000", "vCont;c", "Hg62", "P1=06000000", "vCont;c", "g", "vCont;c",
                                        "g"}),
              server.Requests());
}

// A thread chosen with RDP_CMD_SET_THREAD holds for the registers until the
// next stop, which selects its own.
TEST(Registers, ThreadChosenByTheCaller) {
    const std::string image = Image(kCore, 0x61000000);
    OrderedServer server({kFeatures, "vCont;c;C;s;S", "T05thread:61;", "OK", image, "OK", image,
                          "T05thread:61;", "OK", image});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest request{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
    ASSERT_EQ(0, client->Execute(&request));
    int result = -1;
    Fetch(client, {0}, &result);
    EXPECT_EQ(0, client->Command(RDP_CMD_SET_THREAD, 0x63, nullptr));
    Fetch(client, {0}, &result);
    ASSERT_EQ(0, client->Execute(&request));
    Fetch(client, {0}, &result);
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "vCont?", "vCont;c", "Hg61", "g", "Hg63", "g", "vCont;c",
                                        "Hg61", "g"}),
              server.Requests());
}
