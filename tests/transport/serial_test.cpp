// CSerial without a network: the order of received bytes through Peek,
// Consume and Read, waits and their time-outs, cancels, dropping data, the
// bound on what waits unread, writing, and stopping the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/listwin.h"
#include "tests/support/serial_seam.h"
#include "tests/support/wait_until.h"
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

    CSerial serial_;
    QuietTransport* transport_ = nullptr;
};

TEST_F(QuietSerial, BytesComeOutInOrderWhateverWayTheyAreTaken) {
    Push(0, 700);
    const uint8_t* at = nullptr;
    ASSERT_EQ(serial_.Peek(&at), 700);
    EXPECT_EQ(at[0], PatternByte(0));
    serial_.Consume(10);
    // Bytes pushed meanwhile come after the ones taken already.
    Push(700, 300);
    ASSERT_EQ(serial_.Peek(&at), 690);
    EXPECT_EQ(at[0], PatternByte(10));
    serial_.Consume(690);
    ASSERT_EQ(serial_.Peek(&at), 300);
    EXPECT_EQ(at[0], PatternByte(700));
    ExpectQueued(700, 300);
    uint8_t byte;
    EXPECT_EQ(serial_.Peek(&at), 0);
    EXPECT_EQ(serial_.Read(&byte, 0), -2);
    EXPECT_EQ(serial_.WaitForBytes(0), SERIAL_TIMEOUT);
}

TEST_F(QuietSerial, TimeOutsZeroFiniteAndUnlimited) {
    uint8_t byte;
    uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(serial_.Read(&byte, 0), -2);
    EXPECT_LT(plat::MonotonicMs() - start, 500u);

    start = plat::MonotonicMs();
    EXPECT_EQ(serial_.Read(&byte, 200), -2);
    EXPECT_GE(plat::MonotonicMs() - start, 190u);

    // -1 waits until data arrives, in the kernel.
    std::thread producer([this] {
        if (WaitUntil([this] { return SerialTestSeam::Waiters(serial_) == 1; })) Push(0, 1);
    });
    EXPECT_EQ(serial_.Read(&byte, -1), 1);
    EXPECT_EQ(byte, PatternByte(0));
    producer.join();
}

TEST_F(QuietSerial, CancelBreaksWaitsUntilTheWaiterHonoursIt) {
    uint8_t byte;
    std::atomic<int> result{99};
    std::thread waiter([&] { result = serial_.Read(&byte, -1); });
    ASSERT_TRUE(WaitUntil([this] { return SerialTestSeam::Waiters(serial_) == 1; }));
    EXPECT_EQ(result.load(), 99);
    const uint32_t generation = serial_.CancelRead();
    waiter.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(generation, serial_.CancelGeneration());

    // Still in force for the next wait: starting one does not forget it.
    EXPECT_EQ(serial_.Read(&byte, 100), -1);
    EXPECT_EQ(serial_.WaitForBytes(-1), SERIAL_FAILED);
    // Bytes at hand are delivered whatever cancel is in force.
    Push(0, 1);
    EXPECT_EQ(serial_.WaitForBytes(100), SERIAL_BYTES);
    EXPECT_EQ(serial_.Read(&byte, 100), 1);
    // Honoured, it no longer counts; a later cancel does.
    serial_.HonourCancelsThrough(generation);
    EXPECT_EQ(serial_.Read(&byte, 20), -2);
    const uint32_t later = serial_.CancelRead();
    serial_.HonourCancelsThrough(generation);
    EXPECT_EQ(serial_.Read(&byte, 100), -1);
    serial_.HonourCancelsThrough(later);
    EXPECT_EQ(serial_.Read(&byte, 0), -2);
}

// A cancel made while nothing waits (between two waits of one exchange)
// still ends the next wait, at once.
TEST_F(QuietSerial, CancelBetweenTwoWaitsEndsTheNextOne) {
    serial_.HonourCancelsThrough(serial_.CancelGeneration());
    EXPECT_EQ(serial_.WaitForBytes(20), SERIAL_TIMEOUT);
    serial_.CancelRead();
    EXPECT_EQ(serial_.WaitForBytes(-1), SERIAL_FAILED);
}

TEST_F(QuietSerial, ClearBuffersDropsWhatWasReceivedAndTaken) {
    ListWinCapture output;
    Push(0, 700);
    const uint8_t* at = nullptr;
    ASSERT_EQ(serial_.Peek(&at), 700);
    serial_.Consume(100);
    Push(700, 50);
    serial_.ClearBuffers();
    uint8_t byte;
    EXPECT_EQ(serial_.Peek(&at), 0);
    EXPECT_EQ(serial_.Read(&byte, 20), -2);
    EXPECT_TRUE(output.Messages().empty());
    Push(750, 2);
    ExpectQueued(750, 2);
}

TEST_F(QuietSerial, WriteGoesThroughTheTransportAndSkipsEmptyWrites) {
    EXPECT_EQ(serial_.Write("abc", 0), 0);
    EXPECT_EQ(serial_.Write("abc", -3), 0);
    EXPECT_EQ(transport_->writeChunks.load(), 0);
    EXPECT_EQ(serial_.Write("abc", 3), 0);
    EXPECT_EQ(transport_->writeChunks.load(), 1);
}

TEST_F(QuietSerial, StopEndsTheReadersWaitPromptly) {
    const uint64_t start = plat::MonotonicMs();
    serial_.StopReader();
    EXPECT_LT(plat::MonotonicMs() - start, 700u);
    EXPECT_FALSE(SerialTestSeam::ReaderObjectsOpen(serial_));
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
            if (random() % 8 == 0) std::this_thread::yield();
        }
    });
    std::thread canceller([this] {
        // Cancels arriving at random moments may end a wait (-1) but never
        // lose or reorder a byte.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::yield();
            serial_.CancelRead();
        }
    });
    // The consumer mixes single bytes and spans.
    size_t received = 0;
    bool inOrder = true;
    while (received < kTotal) {
        const uint8_t* at = nullptr;
        const int available = serial_.Peek(&at);
        if (available > 0 && received % 5 != 4) {
            const int take = std::min(available, static_cast<int>(kTotal - received));
            for (int i = 0; i < take; ++i)
                if (at[i] != PatternByte(received + static_cast<size_t>(i))) inOrder = false;
            serial_.Consume(take);
            received += static_cast<size_t>(take);
            continue;
        }
        uint8_t byte = 0;
        const int r = serial_.Read(&byte, 5000);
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

// A transport whose every readiness wait finds 16 KiB to receive: a server
// that sends while nobody reads.
class FloodTransport : public QuietTransport {
public:
    int Select(int, fd_set*, fd_set*, fd_set*, timeval*) override { return 1; }
    int ReadChunk(unsigned maxCount) override {
        int room = 0;
        uint8_t* into = owner->ReceiveSpace(&room);
        const int count = std::min(room, static_cast<int>(maxCount));
        for (int i = 0; i < count; ++i) into[i] = PatternByte(produced_ + static_cast<size_t>(i));
        produced_ += static_cast<size_t>(count);
        owner->CommitReceived(count);
        return count;
    }

private:
    size_t produced_ = 0;
};

TEST(SerialBound, AReaderNobodyReadsFromPausesAtTheBoundAndGoesOnWhenRead) {
    CSerial serial;
    ASSERT_TRUE(OpenWith(&serial, std::make_unique<FloodTransport>(), nullptr));
    ASSERT_TRUE(WaitUntil([&] { return SerialTestSeam::ReaderPaused(serial); }));
    // About 256 KiB waits, not more.
    const size_t queued = SerialTestSeam::QueuedBytes(serial);
    EXPECT_GE(queued, size_t{256} * 1024);
    EXPECT_LT(queued, size_t{256} * 1024 + 64 * 1024);
    // Taking the bytes lets the reader go on, in order.
    size_t taken = 0;
    while (taken < 3 * queued) {
        const uint8_t* at = nullptr;
        int count = serial.Peek(&at);
        if (count == 0) {
            ASSERT_EQ(serial.WaitForBytes(5000), SERIAL_BYTES) << "after " << taken;
            continue;
        }
        for (int i = 0; i < count; ++i) ASSERT_EQ(at[i], PatternByte(taken + static_cast<size_t>(i)));
        serial.Consume(count);
        taken += static_cast<size_t>(count);
    }
    serial.StopReader();
}

TEST(SerialWithoutReader, ReadFailsAndPushedBytesStayQueued) {
    CSerial serial;
    EXPECT_EQ(serial.fd, -1);
    EXPECT_TRUE(SerialTestSeam::StopRequested(serial));
    uint8_t byte;
    EXPECT_EQ(serial.Read(&byte, 0), -1);
    EXPECT_EQ(serial.Read(&byte, 100), -1);
    const uint8_t bytes[3] = {1, 2, 3};
    serial.PushChunk(bytes, 3);
    EXPECT_EQ(SerialTestSeam::QueuedBytes(serial), 3u);
}

TEST(SerialFactory, KindsWithoutTransportFail) {
    for (int kind : {SERIAL_KIND_HARDWIRE, SERIAL_KIND_NAMED_PIPE, 3, -1}) {
        CSerial serial;
        EXPECT_EQ(serial.Open(kind, "COM1"), -1) << kind;
        EXPECT_FALSE(serial.Transport());
        EXPECT_FALSE(serial.ReaderRunning());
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
        waiting = true;
        plat::SleepMs(3000);
        return 0;
    }

    std::atomic<bool> waiting{false};

private:
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

TEST(SerialCell, LateReaderIsNeverKilledAndFreesItsOwnerWhenItEnds) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    SerialCell cell;
    cell.serial = std::make_unique<CSerial>();
    auto stubborn = std::make_unique<StubbornTransport>(destroyed);
    const std::atomic<bool>& waiting = stubborn->waiting;
    ASSERT_TRUE(OpenWith(cell.serial.get(), std::move(stubborn), nullptr));
    ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));

    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(CloseTransport(&cell), 0);
    const uint64_t elapsed = plat::MonotonicMs() - start;
    EXPECT_FALSE(cell.serial);
    EXPECT_GE(elapsed, 1900u);
    EXPECT_LT(elapsed, 2900u);
    EXPECT_FALSE(destroyed->load());  // still in use by the reader

    // The reader finishes its step, sees the stop and destroys the CSerial.
    EXPECT_TRUE(WaitUntil([&] { return destroyed->load(); }));
}

}  // namespace
