// CSerial without a network: the block queue, Read's results and time-outs,
// readCancel, writing, dropping data and stopping the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/listwin.h"
#include "tests/transport/transport_fixture.h"

namespace {

// A CSerial with a running reader on a QuietTransport.
class QuietSerial : public ::testing::Test {
protected:
    void SetUp() override {
        auto quiet = std::make_unique<QuietTransport>();
        transport_ = quiet.get();
        ASSERT_TRUE(OpenWith(&serial_, std::move(quiet), nullptr));
    }

    void Push(size_t offset, size_t length) {
        const std::string bytes = Pattern(offset, length);
        serial_.PushChunk(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(length));
    }

    // Reads length bytes without waiting and checks them against the pattern.
    void ExpectQueued(size_t offset, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            uint8_t byte = 0;
            ASSERT_EQ(serial_.Read(&byte, 0), 1) << "byte " << offset + i;
            ASSERT_EQ(byte, PatternByte(offset + i)) << "byte " << offset + i;
        }
    }

    std::vector<int> BlockCounts() {
        plat::CriticalSectionLock lock(serial_.listLock);
        std::vector<int> counts;
        for (const auto& block : serial_.listBuf) counts.push_back(block->count);
        return counts;
    }

    CSerial serial_;
    QuietTransport* transport_ = nullptr;
};

struct BlockCase {
    const char* name;
    int first;        // bytes of the first chunk
    int consumed;     // of which Read takes this many before the second chunk
    int second;       // bytes of the second chunk
    std::vector<int> blocks;  // unread counts per block afterwards
};

TEST_F(QuietSerial, ChunkFillsBlockOnlyWhenSmallerThanRoom) {
    const BlockCase cases[] = {
        {"509 after 2 joins the block", 2, 0, 509, {511}},
        {"510 after 2 starts a block", 2, 0, 510, {2, 510}},
        {"room before pos is not reused (507 joins)", 4, 2, 507, {509}},
        {"room before pos is not reused (508 starts)", 4, 2, 508, {2, 508}},
        {"a whole block's worth starts a block", 0, 0, 512, {0, 512}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t offset = 0;
        if (c.first > 0) Push(offset, static_cast<size_t>(c.first));
        ExpectQueued(0, static_cast<size_t>(c.consumed));
        offset = static_cast<size_t>(c.first);
        Push(offset, static_cast<size_t>(c.second));
        EXPECT_EQ(BlockCounts(), c.blocks);
        // Every byte comes out in order, across the block boundary.
        ExpectQueued(static_cast<size_t>(c.consumed), static_cast<size_t>(c.first - c.consumed + c.second));
        uint8_t byte;
        EXPECT_EQ(serial_.Read(&byte, 0), -2);
        EXPECT_TRUE(BlockCounts().empty());
    }
}

TEST_F(QuietSerial, ThreeBytesOfOneChunkNeedNoNewSignal) {
    Push(0, 3);
    ExpectQueued(0, 3);
    uint8_t byte;
    EXPECT_EQ(serial_.Read(&byte, 0), -2);
}

TEST_F(QuietSerial, TimeOutsZeroFiniteAndUnlimited) {
    uint8_t byte;
    uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(serial_.Read(&byte, 0), -2);
    EXPECT_LT(plat::MonotonicMs() - start, 500u);

    start = plat::MonotonicMs();
    EXPECT_EQ(serial_.Read(&byte, 200), -2);
    EXPECT_GE(plat::MonotonicMs() - start, 150u);

    // -1 waits until data arrives.
    std::thread producer([this] {
        plat::SleepMs(200);
        Push(0, 1);
    });
    start = plat::MonotonicMs();
    EXPECT_EQ(serial_.Read(&byte, -1), 1);
    EXPECT_EQ(byte, PatternByte(0));
    EXPECT_GE(plat::MonotonicMs() - start, 150u);
    producer.join();
}

TEST_F(QuietSerial, CancelBreaksWaitsUntilTheWaiterHonoursIt) {
    uint8_t byte;
    std::atomic<int> result{99};
    std::thread waiter([&] { result = serial_.Read(&byte, -1); });
    plat::SleepMs(100);
    EXPECT_EQ(result.load(), 99);
    const uint64_t start = plat::MonotonicMs();
    const uint32_t generation = serial_.CancelRead();
    waiter.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_LT(plat::MonotonicMs() - start, 2000u);
    EXPECT_EQ(generation, serial_.CancelGeneration());

    // Still in force for the next Read: starting a Read does not forget it.
    EXPECT_EQ(serial_.Read(&byte, 100), -1);
    EXPECT_EQ(serial_.Read(&byte, 0), -1);
    // Queued bytes are delivered whatever cancel is in force.
    Push(0, 1);
    EXPECT_EQ(serial_.Read(&byte, 100), 1);
    // Honoured, it no longer counts; a later cancel does.
    serial_.HonourCancelsThrough(generation);
    EXPECT_EQ(serial_.Read(&byte, 100), -2);
    const uint32_t later = serial_.CancelRead();
    serial_.HonourCancelsThrough(generation);
    EXPECT_EQ(serial_.Read(&byte, 100), -1);
    serial_.HonourCancelsThrough(later);
    EXPECT_EQ(serial_.Read(&byte, 0), -2);
}

// A cancel made while no Read waits (between the retries of a request, say)
// still ends the next wait of that Read's caller, at once.
TEST_F(QuietSerial, CancelBetweenTwoReadsEndsTheNextWait) {
    uint8_t byte;
    serial_.HonourCancelsThrough(serial_.CancelGeneration());
    EXPECT_EQ(serial_.Read(&byte, 50), -2);
    serial_.CancelRead();
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(serial_.Read(&byte, -1), -1);
    EXPECT_LT(plat::MonotonicMs() - start, 1000u);
}

TEST_F(QuietSerial, DataSignalledButDroppedReportsAndReturnsZero) {
    ListWinCapture output;
    Push(0, 5);
    // As the TCP transport's Flush does: the blocks go, the signal stays.
    serial_.FreeBlocks();
    uint8_t byte;
    EXPECT_EQ(serial_.Read(&byte, 100), 0);
    EXPECT_EQ(output.Messages(), (std::vector<std::string>{"listBuf.empty()", "CSerial::Read : return 0"}));
    EXPECT_EQ(serial_.Read(&byte, 0), -2);
}

TEST_F(QuietSerial, ClearBuffersDropsDataAndItsSignal) {
    ListWinCapture output;
    Push(0, 700);
    serial_.ClearBuffers();
    uint8_t byte;
    EXPECT_EQ(serial_.Read(&byte, 100), -2);
    EXPECT_TRUE(output.Messages().empty());
    Push(700, 2);
    ExpectQueued(700, 2);
}

TEST_F(QuietSerial, WriteLoopsOverChunksAndSkipsEmptyWrites) {
    EXPECT_EQ(serial_.transport->Write("abc", 0), 0);
    EXPECT_EQ(serial_.transport->Write("abc", -3), 0);
    EXPECT_EQ(transport_->writeChunks.load(), 0);
    EXPECT_EQ(serial_.transport->Write("abc", 3), 0);
    EXPECT_EQ(transport_->writeChunks.load(), 1);
}

TEST_F(QuietSerial, StopEndsTheReadersWaitPromptly) {
    plat::SleepMs(100);  // the reader is inside its one-second wait now
    const uint64_t start = plat::MonotonicMs();
    serial_.StopReader();
    EXPECT_LT(plat::MonotonicMs() - start, 700u);
    EXPECT_FALSE(serial_.readerThread);
    EXPECT_FALSE(serial_.dataReady);
    EXPECT_FALSE(serial_.readCancel);
    uint8_t byte;
    EXPECT_EQ(serial_.Read(&byte, 0), -1);
}

TEST_F(QuietSerial, ProducerAndConsumerThreadsKeepTheOrder) {
    constexpr size_t kTotal = 200000;
    std::thread producer([this] {
        std::mt19937 random(7);
        size_t sent = 0;
        while (sent < kTotal) {
            size_t length = std::min<size_t>(kTotal - sent, 1 + random() % 600);
            Push(sent, length);
            sent += length;
            if (random() % 8 == 0) plat::SleepMs(1);
        }
    });
    std::thread canceller([this] {
        // Cancels arriving at random moments may end a waiting Read (-1) but
        // never lose or reorder a byte.
        for (int i = 0; i < 50; ++i) {
            plat::SleepMs(2);
            serial_.CancelRead();
        }
    });
    // The consumer mixes the single-byte and the staged reads.
    size_t received = 0;
    bool inOrder = true;
    while (received < kTotal) {
        uint8_t byte = 0;
        const uint8_t* staged = nullptr;
        int available = 0;
        if (received % 5 == 4 && (available = serial_.PeekStaged(&staged)) > 0) {
            const int take = std::min(available, static_cast<int>(kTotal - received));
            for (int i = 0; i < take; ++i)
                if (staged[i] != PatternByte(received + static_cast<size_t>(i))) inOrder = false;
            serial_.ConsumeStaged(take);
            received += static_cast<size_t>(take);
            continue;
        }
        int r = received % 2 ? serial_.ReadStaged(&byte, 5000) : serial_.Read(&byte, 5000);
        if (r == -1) {
            serial_.HonourCancelsThrough(serial_.CancelGeneration());
            continue;
        }
        ASSERT_EQ(r, 1) << "after " << received << " bytes";
        if (byte != PatternByte(received)) inOrder = false;
        ++received;
    }
    producer.join();
    canceller.join();
    EXPECT_TRUE(inOrder);
}

// The framing's fast path: ReadStaged takes the queue into a stage in one
// visit and hands it out from there; every result must be Read's.
TEST_F(QuietSerial, StagedReadsTakeTheQueueAtOnceAndKeepTheOrder) {
    Push(0, 700);
    uint8_t byte = 0;
    ASSERT_EQ(serial_.ReadStaged(&byte, 0), 1);
    EXPECT_EQ(byte, PatternByte(0));
    EXPECT_TRUE(BlockCounts().empty());
    // Bytes pushed meanwhile come after the staged ones, whichever call reads.
    Push(700, 300);
    const uint8_t* staged = nullptr;
    ASSERT_EQ(serial_.PeekStaged(&staged), 699);
    EXPECT_EQ(staged[0], PatternByte(1));
    serial_.ConsumeStaged(9);
    for (size_t i = 10; i < 1000; ++i) {
        const int r = i % 3 == 0 ? serial_.Read(&byte, 0) : serial_.ReadStaged(&byte, 0);
        ASSERT_EQ(r, 1) << "byte " << i;
        ASSERT_EQ(byte, PatternByte(i)) << "byte " << i;
    }
    EXPECT_EQ(serial_.ReadStaged(&byte, 0), -2);
    EXPECT_EQ(serial_.PeekStaged(&staged), 0);
    EXPECT_FALSE(serial_.TakeStaged(&byte));
}

TEST_F(QuietSerial, StagedBytesAreDroppedWithTheQueue) {
    struct Case {
        const char* name;
        bool keepSignal;  // FreeBlocks (the TCP transport's Flush) or ClearBuffers
    } cases[] = {{"FreeBlocks", true}, {"ClearBuffers", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListWinCapture output;
        Push(0, 5);
        uint8_t byte = 0;
        ASSERT_EQ(serial_.ReadStaged(&byte, 0), 1);
        if (c.keepSignal)
            serial_.FreeBlocks();
        else
            serial_.ClearBuffers();
        EXPECT_FALSE(serial_.TakeStaged(&byte));
        if (c.keepSignal) {
            // As for dropped blocks: the signal stays, nothing is queued.
            EXPECT_EQ(serial_.ReadStaged(&byte, 100), 0);
            EXPECT_EQ(output.Messages(), (std::vector<std::string>{"listBuf.empty()", "CSerial::Read : return 0"}));
        } else {
            EXPECT_TRUE(output.Messages().empty());
        }
        EXPECT_EQ(serial_.ReadStaged(&byte, 0), -2);
        Push(5, 2);
        ASSERT_EQ(serial_.ReadStaged(&byte, 0), 1);
        EXPECT_EQ(byte, PatternByte(5));
        ASSERT_EQ(serial_.Read(&byte, 0), 1);
        EXPECT_EQ(byte, PatternByte(6));
    }
}

TEST_F(QuietSerial, StagedBytesComeWhateverCancelCameBefore) {
    Push(0, 3);
    uint8_t byte = 0;
    ASSERT_EQ(serial_.ReadStaged(&byte, 0), 1);
    serial_.CancelRead();
    ASSERT_EQ(serial_.ReadStaged(&byte, 100), 1);
    EXPECT_EQ(byte, PatternByte(1));
    ASSERT_EQ(serial_.ReadStaged(&byte, 100), 1);
    // Once the staged bytes are gone, the cancel ends the wait, as with Read.
    EXPECT_EQ(serial_.ReadStaged(&byte, 100), -1);
}

TEST_F(QuietSerial, StagedBytesFailLikeQueuedOnesOnceTheReaderStops) {
    Push(0, 3);
    uint8_t byte = 0;
    ASSERT_EQ(serial_.ReadStaged(&byte, 0), 1);
    serial_.StopReader();
    EXPECT_EQ(serial_.ReadStaged(&byte, 0), -1);
    EXPECT_EQ(serial_.Read(&byte, 0), -1);
}

TEST(SerialWithoutReader, ReadFailsAndPushedBytesStayQueued) {
    CSerial serial;
    EXPECT_EQ(serial.fd, -1);
    EXPECT_TRUE(serial.stopReader);
    uint8_t byte;
    EXPECT_EQ(serial.Read(&byte, 0), -1);
    EXPECT_EQ(serial.Read(&byte, 100), -1);
    const uint8_t bytes[3] = {1, 2, 3};
    serial.PushChunk(bytes, 3);
    EXPECT_EQ(serial.listBuf.size(), 1u);
    EXPECT_EQ(serial.Read(&byte, 0), -1);
}

TEST(SerialFactory, KindsWithoutTransportFail) {
    for (int kind : {SERIAL_KIND_HARDWIRE, SERIAL_KIND_NAMED_PIPE, 3, -1}) {
        CSerial serial;
        EXPECT_EQ(serial.Open(kind, "COM1"), -1) << kind;
        EXPECT_FALSE(serial.transport);
        EXPECT_FALSE(serial.readerThread);
    }
}

TEST(SerialCell, CloseOnEmptyOrNullCellDoesNothing) {
    SerialCell cell;
    EXPECT_EQ(CloseTransport(&cell), 0);
    EXPECT_FALSE(cell.serial);
    EXPECT_EQ(CloseTransport(nullptr), 0);
}

// A transport whose wait cannot be woken and lasts longer than the stop
// bound, so the reader is still inside a step when the stop gives up.
class StubbornTransport : public QuietTransport {
public:
    explicit StubbornTransport(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed_(std::move(destroyed)) {}
    ~StubbornTransport() override { *destroyed_ = true; }
    int Select(int, fd_set*, fd_set*, fd_set*, timeval*) override {
        plat::SleepMs(3000);
        return 0;
    }

private:
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

TEST(SerialCell, LateReaderIsNeverKilledAndFreesItsOwnerWhenItEnds) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    SerialCell cell;
    cell.serial = std::make_unique<CSerial>();
    ASSERT_TRUE(OpenWith(cell.serial.get(), std::make_unique<StubbornTransport>(destroyed), nullptr));
    plat::SleepMs(50);

    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(CloseTransport(&cell), 0);
    const uint64_t elapsed = plat::MonotonicMs() - start;
    EXPECT_FALSE(cell.serial);
    EXPECT_GE(elapsed, 1900u);
    EXPECT_LT(elapsed, 2900u);
    EXPECT_FALSE(destroyed->load());  // still in use by the reader

    // The reader finishes its step, sees the stop and destroys the CSerial.
    for (int i = 0; i < 100 && !destroyed->load(); ++i) plat::SleepMs(50);
    EXPECT_TRUE(destroyed->load());
}

}  // namespace
