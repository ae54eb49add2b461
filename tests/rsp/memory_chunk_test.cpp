// The chunk arithmetic of memory transfers, without a server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rsp/memory_transfer.h"

namespace {

std::vector<uint8_t> Bytes(size_t count, uint8_t value) { return std::vector<uint8_t>(count, value); }

std::string Header(const WriteChunk& chunk) { return chunk.request.substr(0, chunk.request.find(':') + 1); }

std::string Data(const WriteChunk& chunk) { return chunk.request.substr(chunk.request.find(':') + 1); }

struct ChunkCase {
    int32_t packetSize;
    uint32_t address;
    int length;
    char letter;
    const char* header;
    int count;
};

}  // namespace

TEST(MemoryChunks, FirstChunkOfALargeWrite) {
    const ChunkCase cases[] = {
        {128, 0x20000000, 4096, 'X', "X20000000,60:", 96},
        {128, 0x20000000, 4096, 'M', "M20000000,30:", 48},
        {128, 0x20000004, 4096, 'X', "X20000004,6c:", 108},
        {128, 0x20000004, 4096, 'M', "M20000004,2c:", 44},
        {512, 0x20000000, 4096, 'X', "X20000000,1e0:", 480},
        {512, 0x20000000, 4096, 'M', "M20000000,f0:", 240},
        // Short writes go in one chunk, however the address lies.
        {128, 0x20000003, 20, 'X', "X20000003,14:", 20},
        {128, 0x20000003, 20, 'M', "M20000003,14:", 20},
        // The last chunk of a block is not cut back.
        {128, 0x20000004, 40, 'M', "M20000004,28:", 40},
        // Address arithmetic wraps at 32 bits.
        {128, 0xfffffff4, 4096, 'X', "Xfffffff4,6c:", 108},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.header);
        const std::vector<uint8_t> data = Bytes(static_cast<size_t>(c.length), 0x5a);
        const WriteChunk chunk = BuildWriteChunk(c.packetSize, c.address, data.data(), c.length, c.letter);
        EXPECT_FALSE(chunk.tooSmall);
        EXPECT_EQ(c.count, chunk.count);
        EXPECT_EQ(c.header, Header(chunk));
        std::string expected;
        for (int i = 0; i < c.count; ++i) expected += c.letter == 'X' ? "Z" : "5a";
        EXPECT_EQ(expected, Data(chunk));
    }
}

TEST(MemoryChunks, EscapedDataIsCutBackToABoundary) {
    // Every '}' takes two bytes: 55 fit in the room of 111, and the chunk is
    // cut back to 48 so that it ends on a 16-byte boundary.
    const std::vector<uint8_t> braces = Bytes(4096, '}');
    WriteChunk chunk = BuildWriteChunk(128, 0x20000000, braces.data(), 4096, 'X');
    EXPECT_EQ(48, chunk.count);
    EXPECT_EQ("X20000000,30:", Header(chunk));
    std::string escaped;
    for (int i = 0; i < 48; ++i) escaped += "}]";
    EXPECT_EQ(escaped, Data(chunk));

    // A new count with fewer digits keeps the header's width.
    chunk = BuildWriteChunk(300, 0x20000000, braces.data(), 4096, 'X');
    EXPECT_EQ(128, chunk.count);
    EXPECT_EQ("X20000000,080:", Header(chunk));
    EXPECT_EQ(256u, Data(chunk).size());

    // Few enough bytes for no cut-back: the escaped count stands.
    chunk = BuildWriteChunk(80, 0x20000000, braces.data(), 4096, 'X');
    EXPECT_EQ(31, chunk.count);
    EXPECT_EQ("X20000000,1f:", Header(chunk));
}

TEST(MemoryChunks, SpecialBytesAreEscapedAndOthersNot) {
    const uint8_t data[] = {'$', '#', '}', '*', 0x00, 0x7e};
    const WriteChunk chunk = BuildWriteChunk(128, 0x20, data, 6, 'X');
    EXPECT_EQ(6, chunk.count);
    EXPECT_EQ(std::string("X20,6:}\x04}\x03}]*\0~", 15), chunk.request);
}

TEST(MemoryChunks, EveryFrameFitsThePacketSize) {
    const uint8_t kinds[] = {0x00, '}', '$'};
    for (int32_t size : {64, 100, 128, 255, 256, 1000, 4096, 16383}) {
        for (uint32_t address : {0x0u, 0x7u, 0x20000000u, 0x2000fff3u, 0xffffffffu}) {
            for (uint8_t kind : kinds) {
                for (char letter : {'X', 'M'}) {
                    std::vector<uint8_t> data = Bytes(40000, kind);
                    // Mixed data: escaped and plain bytes alternate.
                    if (kind == '$')
                        for (size_t i = 0; i < data.size(); i += 2) data[i] = 0x11;
                    const WriteChunk chunk = BuildWriteChunk(size, address, data.data(), 40000, letter);
                    SCOPED_TRACE(std::to_string(size) + " " + std::to_string(address) + " " + letter);
                    ASSERT_FALSE(chunk.tooSmall);
                    ASSERT_GT(chunk.count, 0);
                    // '$', '#' and two checksum digits around the data.
                    EXPECT_LE(chunk.request.size() + 4, static_cast<size_t>(size));
                    // Chunks followed by others end on a 16-byte boundary.
                    if (chunk.count > 32) {
                        EXPECT_EQ(0u, (address + static_cast<uint32_t>(chunk.count)) % 16);
                    }
                }
            }
        }
    }
}

TEST(MemoryChunks, TooSmallAPacketCarriesNothing) {
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_TRUE(BuildWriteChunk(15, 0x20000000, data, 4, 'X').tooSmall);
    EXPECT_TRUE(BuildWriteChunk(17, 0x20000000, data, 4, 'M').tooSmall);
    const uint8_t brace = '}';
    EXPECT_TRUE(BuildWriteChunk(17, 0x20000000, &brace, 1, 'X').tooSmall);
    const WriteChunk one = BuildWriteChunk(17, 0x20000000, data, 4, 'X');
    EXPECT_FALSE(one.tooSmall);
    EXPECT_EQ(1, one.count);
    // Nothing to write is no request and no complaint.
    const WriteChunk none = BuildWriteChunk(128, 0x20000000, data, 0, 'X');
    EXPECT_FALSE(none.tooSmall);
    EXPECT_EQ(0, none.count);
    EXPECT_TRUE(none.request.empty());
}

TEST(MemoryChunks, ReadRequestsAndErrorReplies) {
    EXPECT_EQ(64, ReadChunkLimit(128));
    EXPECT_EQ(2048, ReadChunkLimit(4096));
    EXPECT_EQ("m8000200,4", ReadRequest(0x08000200, 4));
    EXPECT_EQ("m0,40", ReadRequest(0, 64));
    EXPECT_TRUE(IsHexErrorReply("E01"));
    EXPECT_TRUE(IsHexErrorReply("EaB"));
    EXPECT_FALSE(IsHexErrorReply("E0"));
    EXPECT_FALSE(IsHexErrorReply("E012"));
    EXPECT_FALSE(IsHexErrorReply("e01"));
    EXPECT_FALSE(IsHexErrorReply("E.x"));
    EXPECT_FALSE(IsHexErrorReply(""));
}
