// The shared encodings, and reply classification, without a connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"

// Exercises the packet text helpers as plain functions, then a protocol object that was never
// given a transport. The helper tests compare exact text, consumed counts and written lengths,
// since callers place these results directly into packets. The support table tests feed reply
// strings to PacketOk and read back through Support what it recorded, so the order of those calls
// matters. The last tests look up register layouts by name and check what the protocol returns
// when it cannot talk to a server.
TEST(Encoding, HexNumbers) {
    struct Case {
        uint32_t v;
        const char* text;
    } cases[] = {{0, "0"}, {0x71, "71"}, {0x20000000, "20000000"}, {0xFFFFFFFFu, "ffffffff"}, {0xABC, "abc"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, HexNumber(c.v));
        // HexLength has to agree with the text HexNumber writes; zero still takes one digit.
        EXPECT_EQ(static_cast<int>(std::strlen(c.text)), HexLength(c.v));
    }
    EXPECT_EQ("0060", HexFixed(0x60, 4));
    EXPECT_EQ("00", HexFixed(0, 2));
    EXPECT_EQ("7a", HexFixed(0x7A, 2));
    EXPECT_EQ("00000005", HexFixed(5, 8));
}

TEST(Encoding, HexBytesRoundTrip) {
    const uint8_t bytes[] = {0x00, 0x12, 0xAB, 0xFF};
    EXPECT_EQ("0012abff", HexBytes(bytes, sizeof bytes));
    std::string out = "M0,4:";
    AppendHexBytes(&out, bytes, 2);
    EXPECT_EQ("M0,4:0012", out);

    uint8_t decoded[8];
    // The 0xEE fill exposes a write past the decoded data: eight digits make four bytes, so
    // decoded[4] must keep it although the limit allows eight.
    std::memset(decoded, 0xEE, sizeof decoded);
    EXPECT_EQ(4u, DecodeHexBytes("0012ABfF", decoded, 8));
    EXPECT_EQ(0, std::memcmp(decoded, bytes, 4));
    EXPECT_EQ(0xEE, decoded[4]);
}

TEST(Encoding, HexDecodingStops) {
    uint8_t out[8] = {};
    EXPECT_EQ(2u, DecodeHexBytes("112233", out, 2));   // at the requested count
    EXPECT_EQ(1u, DecodeHexBytes("112", out, 8));      // at a pair cut by the NUL
    EXPECT_EQ(0u, DecodeHexBytes("", out, 8));
    // A bad digit clears only its own half of the byte and the pair still counts: "xx" gives 0x00,
    // "1z" gives 0x10.
    EXPECT_EQ(2u, DecodeHexBytes("xx1z", out, 8));     // non-hex digits read as 0
    EXPECT_EQ(0x00, out[0]);
    EXPECT_EQ(0x10, out[1]);
    EXPECT_EQ(-1, HexDigitValue('g'));
    EXPECT_EQ(-1, HexDigitValue('x'));
    EXPECT_EQ(15, HexDigitValue('F'));
}

TEST(Encoding, BinaryEscaping) {
    const uint8_t data[] = {'a', '$', '#', '}', '*', 0x00};
    char out[32];
    EscapeResult all = EscapeBinary(data, sizeof data, out, sizeof out);
    EXPECT_EQ(6u, all.consumed);
    // '$', '#' and '}' each become '}' plus the byte XOR 0x20 ('$' 0x24 gives 0x04), so 6 + 3 = 9;
    // '*' and the zero byte pass unchanged.
    EXPECT_EQ(9u, all.outputLength);
    EXPECT_EQ(0, std::memcmp(out, "a}\x04}\x03}]*\0", 9));

    // Stops before a byte whose two-byte form would pass the limit.
    EscapeResult cut = EscapeBinary(data, sizeof data, out, 2);
    // 'a' fills one byte and the escaped '$' needs two more: a limit of 2 stops after 'a', a limit
    // of 3 fits exactly.
    EXPECT_EQ(1u, cut.consumed);
    EXPECT_EQ(1u, cut.outputLength);
    cut = EscapeBinary(data, sizeof data, out, 3);
    EXPECT_EQ(2u, cut.consumed);
    EXPECT_EQ(3u, cut.outputLength);

    // 55 of a run of '}' fit in 111 bytes.
    uint8_t braces[96];
    std::memset(braces, '}', sizeof braces);
    char room[111];
    EscapeResult r = EscapeBinary(braces, sizeof braces, room, sizeof room);
    // The 111th byte stays unused, because half an escape pair must not be written.
    EXPECT_EQ(55u, r.consumed);
    EXPECT_EQ(110u, r.outputLength);
}

TEST(SupportTable, ClassifiesAndRecordsReplies) {
    CGDBServerProtocol protocol;
    // An error is 'E' with exactly two hex digits, or anything starting with "E."; other non-empty
    // text here counts as kOk. Even an error shows that the server knows the packet, so only the
    // empty reply records SUPPORT_NO.
    struct Case {
        const char* reply;
        PacketReply cls;
        int32_t support;  // of an unknown row afterwards
    } cases[] = {
        {"", PacketReply::kEmpty, SUPPORT_NO},
        {"OK", PacketReply::kOk, SUPPORT_YES},
        {"E01", PacketReply::kError, SUPPORT_YES},
        {"Eaf", PacketReply::kError, SUPPORT_YES},
        {"E1", PacketReply::kOk, SUPPORT_YES},
        {"E012", PacketReply::kOk, SUPPORT_YES},
        {"E0g", PacketReply::kOk, SUPPORT_YES},
        {"E.timeout", PacketReply::kError, SUPPORT_YES},
        {"E.", PacketReply::kError, SUPPORT_YES},
        {"Error", PacketReply::kOk, SUPPORT_YES},
    };
    for (const Case& c : cases) {
        // Without this reset the SUPPORT_NO from the first case would stick for all later ones.
        protocol.InitSupportTable();
        EXPECT_EQ(c.cls, protocol.PacketOk(c.reply, PACKET_Z0)) << c.reply;
        EXPECT_EQ(c.support, protocol.Support(PACKET_Z0)) << c.reply;
    }
    // A known state never changes.
    protocol.InitSupportTable();
    protocol.PacketOk("OK", PACKET_P);
    // The return value still describes this reply, while the recorded support stays as it was.
    EXPECT_EQ(PacketReply::kEmpty, protocol.PacketOk("", PACKET_P));
    EXPECT_EQ(SUPPORT_YES, protocol.Support(PACKET_P));
    protocol.PacketOk("", PACKET_VCONT);
    protocol.PacketOk("OK", PACKET_VCONT);
    EXPECT_EQ(SUPPORT_NO, protocol.Support(PACKET_VCONT));
}

TEST(SupportTable, RowsInOrder) {
    CGDBServerProtocol protocol;
    // The index is the row number, so a change to the row order must be made here too; a row
    // without a name leaves a null entry and fails the comparison.
    const char* names[PACKET_ROWS] = {"vCont", "X", "qSymbol", "P", "p", "Z0", "Z1", "Z2", "Z3", "Z4",
                                      "qXfer:auxv:read", "qXfer:libraries:read", "qXfer:memory-map:read",
                                      "qGetTLSAddr", "qSupported"};
    for (int row = 0; row < PACKET_ROWS; ++row) {
        EXPECT_STREQ(names[row], protocol.SupportRowName(row));
        EXPECT_EQ(SUPPORT_UNKNOWN, protocol.Support(row));
    }
}

TEST(Layouts, Cm3AndArm9) {
    const RegLayout* cm3 = FindRegLayout("CM3");
    ASSERT_NE(nullptr, cm3);
    EXPECT_EQ(cm3, FindRegLayout("CM3"));
    EXPECT_EQ(17u, cm3->imageOffsets.size());
    EXPECT_EQ(120u, cm3->imageOffsets.at(15));
    EXPECT_EQ(328u, cm3->imageOffsets.at(16));
    EXPECT_EQ(25u, cm3->pNumbers.at(16));
    EXPECT_EQ(4u, cm3->registerSize);
    const uint8_t pattern[4] = {0xF0, 0x01, 0xF0, 0xE7};
    EXPECT_EQ(0, std::memcmp(pattern, cm3->breakpointPattern, 4));

    const RegLayout* arm9 = FindRegLayout("ARM9");
    ASSERT_NE(nullptr, arm9);
    // The keys depend on the layout: 50 and 256 here reach the same offsets as 15 and 16 in CM3,
    // and key 16 does not exist.
    EXPECT_EQ(120u, arm9->imageOffsets.at(50));
    EXPECT_EQ(15u, arm9->pNumbers.at(50));
    EXPECT_EQ(328u, arm9->imageOffsets.at(256));
    EXPECT_EQ(25u, arm9->pNumbers.at(256));
    EXPECT_EQ(0u, arm9->imageOffsets.count(16));

    // Names match by exact case, and a null name gives null like an unknown one.
    EXPECT_EQ(nullptr, FindRegLayout("cm3"));
    EXPECT_EQ(nullptr, FindRegLayout(nullptr));
}

TEST(Command, UnknownKindsAndNoTransport) {
    CGDBServerProtocol protocol;
    // The preset text shows that a refused command leaves the caller's buffer alone.
    char output[RDP_MONITOR_OUTPUT_SIZE] = "unchanged";
    EXPECT_EQ(1, protocol.Command(7, 0, output));
    EXPECT_EQ(1, protocol.Command(0xFFFFFFFFu, 0, output));
    EXPECT_STREQ("unchanged", output);
    // Without a holder every read fails and every write is refused.
    EXPECT_EQ(-1, protocol.getpkt(false));
    // After a failed read the packet is an empty string, not null.
    EXPECT_STREQ("", protocol.packet());
    EXPECT_EQ(1, protocol.Open(0));
}
