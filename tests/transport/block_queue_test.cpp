// The block queue on its own: how pushed bytes fill the 512-byte blocks, and
// that bytes come out in order whether taken one at a time or many at once.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "transport/block_queue.h"

namespace {

std::vector<int> Fill(BlockQueue& queue) {
    std::vector<int> counts;
    for (const auto& block : queue.blocks()) counts.push_back(block->count);
    return counts;
}

std::vector<uint8_t> Bytes(int count, int first) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(first));
    return bytes;
}

struct FillCase {
    const char* name;
    std::vector<int> pushes;
    std::vector<int> blocks;
};

TEST(BlockQueue, PushedBytesFillTheBlocks) {
    // A piece goes into the last block only when it is smaller than the room
    // left there; a full block's worth always starts a new one (behind the
    // empty block a first push makes).
    const FillCase cases[] = {
        {"small", {100}, {100}},
        {"fits with a byte to spare", {100, 411}, {511}},
        {"exactly the room left", {100, 412}, {100, 412}},
        {"a whole block", {512}, {0, 512}},
        {"longer than a block", {1300}, {0, 512, 512, 276}},
        {"509 then 2", {509, 2}, {511}},
        {"509 then 3", {509, 3}, {509, 3}},
    };
    for (const auto& c : cases) {
        BlockQueue queue;
        int total = 0;
        for (int n : c.pushes) {
            EXPECT_TRUE(queue.Push(Bytes(n, total).data(), n)) << c.name;
            total += n;
        }
        EXPECT_EQ(Fill(queue), c.blocks) << c.name;
        EXPECT_EQ(queue.bytes(), total) << c.name;
    }
}

TEST(BlockQueue, NothingToPushChangesNothing) {
    BlockQueue queue;
    const uint8_t byte = 1;
    EXPECT_TRUE(queue.Push(&byte, 0));
    EXPECT_TRUE(queue.Push(nullptr, 5));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0);
}

TEST(BlockQueue, BytesComeOutInOrderAcrossBlocks) {
    BlockQueue queue;
    const std::vector<uint8_t> in = Bytes(1300, 7);
    ASSERT_TRUE(queue.Push(in.data(), 600));
    ASSERT_TRUE(queue.Push(in.data() + 600, 700));
    std::vector<uint8_t> out;
    uint8_t byte = 0;
    // One at a time, then many at once, then one at a time again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue.TakeByte(&byte));
        out.push_back(byte);
    }
    uint8_t many[1000];
    const int taken = queue.Take(many, static_cast<int>(sizeof many));
    ASSERT_EQ(taken, 1000);
    out.insert(out.end(), many, many + taken);
    EXPECT_EQ(queue.bytes(), 297);
    while (queue.TakeByte(&byte)) out.push_back(byte);
    EXPECT_EQ(out, in);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0);
    EXPECT_FALSE(queue.TakeByte(&byte));
    EXPECT_EQ(queue.Take(many, 10), 0);
}

TEST(BlockQueue, TakingDropsEmptiedBlocksAndClearEmptiesIt) {
    BlockQueue queue;
    const std::vector<uint8_t> in = Bytes(512, 0);
    ASSERT_TRUE(queue.Push(in.data(), 512));
    ASSERT_EQ(Fill(queue), (std::vector<int>{0, 512}));
    uint8_t byte = 0xFF;
    ASSERT_TRUE(queue.TakeByte(&byte));
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(Fill(queue), (std::vector<int>{511}));
    uint8_t rest[511];
    EXPECT_EQ(queue.Take(rest, 511), 511);
    EXPECT_TRUE(queue.empty());

    ASSERT_TRUE(queue.Push(in.data(), 300));
    queue.Clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0);
    ASSERT_TRUE(queue.Push(in.data(), 3));
    EXPECT_EQ(Fill(queue), (std::vector<int>{3}));
}

}  // namespace
