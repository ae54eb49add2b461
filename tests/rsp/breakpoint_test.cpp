// Software breakpoints on a real loopback connection: "Z0"/"z0", and the
// memory fallback for servers that do not plant them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/rsp/target_memory_server.h"

namespace {

// Names no packet size and offers no register description, so breakpoint requests follow right
// after "?". The scripts below hold no entry for "?": five replies serve six requests in the first
// test.
const char kNoPacketSize[] = "swbreak+";

// Fills `saved` with 0x5c so that a test can tell a record InsertBP left alone from one it wrote
// to.
RdpBreakpoint Breakpoint(uint32_t address, int32_t length) {
    RdpBreakpoint bp{};
    bp.address = address;
    bp.length = length;
    std::memset(bp.saved, 0x5c, sizeof bp.saved);
    return bp;
}

}  // namespace

TEST(Breakpoints, ServerPlantsThem) {
    OrderedServer server({kNoPacketSize, "OK", "OK", "OK", "E01"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpBreakpoint bp = Breakpoint(0x08000200, 4);
    EXPECT_EQ(0, client->InsertBP(&bp));
    EXPECT_EQ(SUPPORT_YES, client->Support(PACKET_Z0));
    EXPECT_EQ(0, client->RemoveBP(&bp));
    // A length of 10 goes through when the server plants the breakpoint; the memory fallback
    // refuses even 8, as its pattern has 4 bytes.
    RdpBreakpoint wide = Breakpoint(0x08000200, 10);
    EXPECT_EQ(0, client->InsertBP(&wide));
    EXPECT_EQ(1, client->RemoveBP(&wide));
    Finish(client, server.server());
    const std::vector<std::string> expected = {kQSupported, "?", "Z0,8000200,4", "z0,8000200,4", "Z0,8000200,10",
                                               "z0,8000200,10"};
    EXPECT_EQ(expected, server.Requests());
}

TEST(Breakpoints, ErrorReplyDoesNotFallBack) {
    OrderedServer server({kNoPacketSize, "E01", "OK"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpBreakpoint bp = Breakpoint(0x08000200, 4);
    // Only an empty reply means the packet is unknown. E01 comes from a server that knows it, so
    // the insert fails and no "m" request appears in the list below.
    EXPECT_EQ(1, client->InsertBP(&bp));
    // The row now says supported: the next breakpoint asks again.
    EXPECT_EQ(SUPPORT_YES, client->Support(PACKET_Z0));
    EXPECT_EQ(0, client->InsertBP(&bp));
    Finish(client, server.server());
    const std::vector<std::string> expected = {kQSupported, "?", "Z0,8000200,4", "Z0,8000200,4"};
    EXPECT_EQ(expected, server.Requests());
}

TEST(Breakpoints, MemoryFallbackOnTheWire) {
    // "" refuses Z0, 00bf00bf answers the memory read, "" refuses the X probe and OK takes the M
    // write; then 12345678 and OK serve the second breakpoint, and the last OK the restoring
    // write.
    OrderedServer server({kNoPacketSize, "", "00bf00bf", "", "OK", "12345678", "OK", "OK"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpBreakpoint bp = Breakpoint(0x08000200, 4);
    EXPECT_EQ(0, client->InsertBP(&bp));
    EXPECT_EQ(SUPPORT_NO, client->Support(PACKET_Z0));
    EXPECT_EQ(0, std::memcmp(bp.saved, "\x00\xbf\x00\xbf", 4));
    // Later breakpoints go straight to memory.
    RdpBreakpoint second = Breakpoint(0x08000300, 4);
    EXPECT_EQ(0, client->InsertBP(&second));
    EXPECT_EQ(0, std::memcmp(second.saved, "\x12\x34\x56\x78", 4));
    EXPECT_EQ(0, client->RemoveBP(&bp));
    Finish(client, server.server());
    // The first insert costs four requests, the second two, because Z0 and X are both known to be
    // missing by then. Removal writes back the saved bytes without reading.
    const std::vector<std::string> expected = {kQSupported, "?", "Z0,8000200,4", "m8000200,4", "X8000200,0:",
                                               "M8000200,4:f001f0e7", "m8000300,4",   "M8000300,4:f001f0e7",
                                               "M8000200,4:00bf00bf"};
    EXPECT_EQ(expected, server.Requests());
}

TEST(Breakpoints, FallbackKeepsMemoryIntact) {
    // Through "X" this time, with a whole target behind the server.
    memsim::TargetMemoryServer server(memsim::Options{}, 0x08000000, 0x1000);
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    const std::vector<uint8_t> before = server.Memory();
    // A multiple of 2 but not of 4, so the pattern crosses a word boundary, at offsets 0x202 to
    // 0x205.
    RdpBreakpoint bp = Breakpoint(0x08000202, 4);
    ASSERT_EQ(0, client->InsertBP(&bp));
    std::vector<uint8_t> planted = server.Memory();
    EXPECT_EQ(0, std::memcmp(planted.data() + 0x202, "\xf0\x01\xf0\xe7", 4));
    EXPECT_EQ(0, std::memcmp(bp.saved, before.data() + 0x202, 4));
    ASSERT_EQ(0, client->RemoveBP(&bp));
    EXPECT_EQ(before, server.Memory());

    // A read that fails, or brings back fewer bytes than the breakpoint
    // covers, plants nothing and leaves the record alone.
    RdpBreakpoint outside = Breakpoint(0x08000ffe, 4);
    // The region ends at 0x08001000, so only two of the four bytes from 0x08000ffe exist.
    EXPECT_EQ(1, client->InsertBP(&outside));
    EXPECT_EQ(0x5c, outside.saved[0]);
    // Lengths the pattern cannot cover are refused without a request.
    const size_t sent = server.Requests().size();
    RdpBreakpoint wide = Breakpoint(0x08000200, 8);
    EXPECT_EQ(1, client->InsertBP(&wide));
    EXPECT_EQ(sent, server.Requests().size());
    EXPECT_EQ(before, server.Memory());
}

TEST(Breakpoints, ShortReadPlantsNothing) {
    // The short reply is continued; the rest is refused.
    OrderedServer server({kNoPacketSize, "", "00bf", "E01"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpBreakpoint bp = Breakpoint(0x08000200, 4);
    EXPECT_EQ(1, client->InsertBP(&bp));
    // Two bytes did arrive, yet `saved` keeps its filler: the record is written only once the
    // whole length has been read.
    EXPECT_EQ(0x5c, bp.saved[0]);
    Finish(client, server.server());
    // The continuation starts 2 bytes on and asks for the 2 still missing. No X or M follows, so
    // target memory was not written.
    const std::vector<std::string> expected = {kQSupported, "?", "Z0,8000200,4", "m8000200,4", "m8000202,2"};
    EXPECT_EQ(expected, server.Requests());
}
