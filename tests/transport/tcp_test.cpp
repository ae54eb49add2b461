// CSerial over CTcpPt against real loopback sockets: connecting and its
// failures, the byte stream in both directions, a server that closes, a
// server that stops reading, and closing through the holder cell.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/socket_readiness.h"
#include "tests/support/listwin.h"
#include "tests/support/serial_seam.h"
#include "tests/support/wait_until.h"
#include "tests/transport/transport_fixture.h"

namespace {

// Reads length bytes, each within timeoutMs, and compares them with the pattern.
::testing::AssertionResult ReadPattern(CSerial* serial, size_t offset, size_t length, int timeoutMs = 5000) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = 0;
        int r = serial->Read(&byte, timeoutMs);
        if (r != 1) return ::testing::AssertionFailure() << "Read " << r << " at byte " << offset + i;
        if (byte != PatternByte(offset + i))
            return ::testing::AssertionFailure() << "wrong byte at " << offset + i;
    }
    return ::testing::AssertionSuccess();
}

// A client connected through the holder cell, and the server's end.
class Connected : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener_.ok());
        TcpAddr address = MakeAddr("127.0.0.1", listener_.port());
        ASSERT_EQ(OpenTransport(&cell_, &address), 0);
        peer_ = listener_.Accept();
        ASSERT_TRUE(peer_);
        serial_ = cell_.serial.get();
    }
    void TearDown() override { CloseTransport(&cell_); }

    Listener listener_;
    SerialCell cell_;
    CSerial* serial_ = nullptr;
    Sock peer_;
};

TEST_F(Connected, BytesArriveInOrderWhateverTheirChunks) {
    ASSERT_TRUE(serial_->Transport());
    EXPECT_STREQ(serial_->Transport()->name, "tcp");
    EXPECT_GE(serial_->fd, 0);
    const size_t sizes[] = {2, 509, 2, 510, 1, 511, 512, 513, 3, 4096, 1023, 7, 16384, 16385, 40000};
    size_t offset = 0;
    for (size_t size : sizes) {
        ASSERT_TRUE(peer_.SendAll(Pattern(offset, size)));
        offset += size;
    }
    EXPECT_TRUE(ReadPattern(serial_, 0, offset));
    uint8_t byte;
    EXPECT_EQ(serial_->Read(&byte, 0), -2);
}

TEST_F(Connected, WritesReachTheServer) {
    const std::string text = Pattern(0, 70000);
    EXPECT_EQ(serial_->Write(text.data(), static_cast<int>(text.size())), 0);
    std::string got(text.size(), '\0');
    ASSERT_TRUE(peer_.RecvAll(&got[0], got.size()));
    EXPECT_EQ(got, text);
}

TEST_F(Connected, ServerCloseEndsReadsAtOnceAfterTheQueuedBytes) {
    ListWinCapture output;
    ASSERT_TRUE(peer_.SendAll(Pattern(0, 3)));
    peer_.Reset();
    // The bytes that came before the close are still delivered.
    EXPECT_TRUE(ReadPattern(serial_, 0, 3));
    uint8_t byte;
    const uint64_t start = plat::MonotonicMs();
    ASSERT_EQ(serial_->Read(&byte, 5000), -1);
    EXPECT_EQ(serial_->Read(&byte, -1), -1);
    EXPECT_EQ(serial_->Read(&byte, 0), -1);
    EXPECT_LT(plat::MonotonicMs() - start, 1500u);
    // The transport says nothing: the protocol tells the user.
    EXPECT_TRUE(output.Messages().empty());
}

TEST_F(Connected, SpansSeeTheSameStreamAndClosure) {
    ListWinCapture output;
    const size_t sizes[] = {1, 4101, 513, 16384, 20000, 3};
    size_t total = 0;
    for (size_t size : sizes) {
        ASSERT_TRUE(peer_.SendAll(Pattern(total, size)));
        total += size;
    }
    peer_.Reset();
    for (size_t i = 0; i < total;) {
        const uint8_t* at = nullptr;
        const int count = serial_->Peek(&at);
        if (count == 0) {
            ASSERT_EQ(serial_->WaitForBytes(5000), SERIAL_BYTES) << "byte " << i;
            continue;
        }
        for (int j = 0; j < count; ++j) ASSERT_EQ(at[j], PatternByte(i + static_cast<size_t>(j))) << "byte " << i + j;
        serial_->Consume(count);
        i += static_cast<size_t>(count);
    }
    const uint64_t start = plat::MonotonicMs();
    ASSERT_EQ(serial_->WaitForBytes(5000), SERIAL_FAILED);
    EXPECT_EQ(serial_->WaitForBytes(-1), SERIAL_FAILED);
    EXPECT_LT(plat::MonotonicMs() - start, 1500u);
    EXPECT_TRUE(output.Messages().empty());
}

TEST_F(Connected, ServerCloseWakesAPendingRead) {
    std::atomic<int> result{99};
    std::thread waiter([&] {
        uint8_t byte;
        result = serial_->Read(&byte, 20000);
    });
    ASSERT_TRUE(WaitUntil([this] { return SerialTestSeam::Waiters(*serial_) == 1; }));
    const uint64_t start = plat::MonotonicMs();
    peer_.Reset();
    waiter.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_LT(plat::MonotonicMs() - start, 3000u);
}

// The reader receives until the reading thread first waits; from then on the
// reading thread receives itself. Nothing is lost or reordered at the
// hand-over, and a cancel or a close still ends every wait promptly.
TEST_F(Connected, TheReadingThreadTakesTheReceiveOverWithoutLosingAByte) {
    // Before any wait: the reader's.
    ASSERT_TRUE(peer_.SendAll(Pattern(0, 700)));
    ASSERT_TRUE(WaitUntil([this] { return SerialTestSeam::QueuedBytes(*serial_) == 700; }));
    EXPECT_FALSE(SerialTestSeam::ReadingThreadReceives(*serial_));
    EXPECT_TRUE(ReadPattern(serial_, 0, 700));
    // The first wait asks for the receive; bytes sent meanwhile come either way.
    std::thread server([this] {
        size_t offset = 700;
        for (size_t size : {1, 3000, 16384, 16385, 2, 50000}) {
            peer_.SendAll(Pattern(offset, size));
            offset += size;
        }
    });
    size_t offset = 700 + 1 + 3000 + 16384 + 16385 + 2 + 50000;
    EXPECT_TRUE(ReadPattern(serial_, 700, offset - 700));
    server.join();
    // A wait that finds nothing asks for the receive (the waits above may
    // all have found bytes already there); the reader hands over between
    // two of its steps.
    uint8_t byte;
    EXPECT_EQ(serial_->Read(&byte, 50), -2);
    EXPECT_TRUE(WaitUntil([this] { return SerialTestSeam::ReadingThreadReceives(*serial_); }));
    // Where it pays, the reader receives a stream of replies beside the
    // sending thread, and hands the receive over again afterwards.
    serial_->ExpectManyReplies(true);
    EXPECT_EQ(SerialTestSeam::ReadingThreadReceives(*serial_), !plat::kReceiveBesideSending);
    ASSERT_TRUE(peer_.SendAll(Pattern(offset, 40000)));
    EXPECT_TRUE(ReadPattern(serial_, offset, 40000));
    offset += 40000;
    serial_->ExpectManyReplies(false);
    EXPECT_EQ(serial_->Read(&byte, 50), -2);
    EXPECT_TRUE(WaitUntil([this] { return SerialTestSeam::ReadingThreadReceives(*serial_); }));
    ASSERT_TRUE(peer_.SendAll(Pattern(offset, 3)));
    EXPECT_TRUE(ReadPattern(serial_, offset, 3));
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(CloseTransport(&cell_), 0);
    EXPECT_LT(plat::MonotonicMs() - start, 700u);
    EXPECT_TRUE(peer_.SeesEndOfStream());
}

TEST_F(Connected, ACancelEndsAWaitOnTheSocketAndPeekArrivedSeesWhatNobodyReceived) {
    uint8_t byte;
    ASSERT_EQ(serial_->Read(&byte, 50), -2);  // the receive is handed over
    ASSERT_TRUE(WaitUntil([this] { return SerialTestSeam::ReadingThreadReceives(*serial_); }));
    std::atomic<int> result{99};
    std::thread waiter([&] { result = serial_->WaitForBytes(20000); });
    ASSERT_TRUE(WaitUntil([this] { return SerialTestSeam::Waiters(*serial_) == 1; }));
    const uint64_t start = plat::MonotonicMs();
    const uint32_t generation = serial_->CancelRead();
    waiter.join();
    EXPECT_EQ(result.load(), SERIAL_FAILED);
    EXPECT_LT(plat::MonotonicMs() - start, 3000u);
    serial_->HonourCancelsThrough(generation);
    EXPECT_EQ(serial_->WaitForBytes(30), SERIAL_TIMEOUT);
    // The reader rests: only a look at the socket finds bytes that came.
    ASSERT_TRUE(peer_.SendAll("xy", 2));
    const uint8_t* at = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return serial_->PeekArrived(&at) == 2; }));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), 2), "xy");
}

TEST_F(Connected, CloseTransportStopsPromptlyAndClosesTheSocket) {
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(CloseTransport(&cell_), 0);
    EXPECT_LT(plat::MonotonicMs() - start, 700u);
    EXPECT_FALSE(cell_.serial);
    EXPECT_TRUE(peer_.SeesEndOfStream());
    EXPECT_EQ(CloseTransport(&cell_), 0);
}

TEST_F(Connected, OpenTransportReplacesTheCellsConnection) {
    Listener second;
    TcpAddr address = MakeAddr("127.0.0.1", second.port());
    ASSERT_EQ(OpenTransport(&cell_, &address), 0);
    EXPECT_TRUE(peer_.SeesEndOfStream());  // the old one was closed first
    Sock peer2 = second.Accept();
    ASSERT_TRUE(peer2);
    ASSERT_TRUE(peer2.SendAll(Pattern(0, 10)));
    EXPECT_TRUE(ReadPattern(cell_.serial.get(), 0, 10));

    // A failed connect leaves the cell empty.
    second.Close();
    ASSERT_EQ(OpenTransport(&cell_, &address), -1);
    EXPECT_FALSE(cell_.serial);
    EXPECT_TRUE(peer2.SeesEndOfStream());
}

TEST_F(Connected, FullSendBufferIsWaitedForBeforeFailing) {
    // The server reads nothing for a while: the socket's buffers fill, and
    // the write continues once the server reads again.
    const std::string big = Pattern(0, 16u << 20);
    std::atomic<bool> drained{false};
    std::string got;
    std::thread server([&] {
        plat::SleepMs(400);
        got.resize(big.size());
        drained = peer_.RecvAll(&got[0], got.size());
    });
    EXPECT_EQ(serial_->Write(big.data(), static_cast<int>(big.size())), 0);
    server.join();
    EXPECT_TRUE(drained.load());
    EXPECT_TRUE(got == big);
}

TEST_F(Connected, SendBufferFullForAReplyTimeOutFails) {
    const std::string big = Pattern(0, 32u << 20);
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(serial_->Write(big.data(), static_cast<int>(big.size())), 1);
    const uint64_t elapsed = plat::MonotonicMs() - start;
    EXPECT_GE(elapsed, 900u);
    EXPECT_LT(elapsed, 10000u);
}

TEST_F(Connected, WriterAndReaderThreadsAtOnce) {
    // An echo server: every byte the writer sends comes back to the reader.
    constexpr size_t kTotal = 120000;
    std::thread echo([this] {
        std::vector<char> buffer(4096);
        size_t echoed = 0;
        while (echoed < kTotal) {
            int n = plat::SocketRecv(peer_.fd(), buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0 || !peer_.SendAll(buffer.data(), static_cast<size_t>(n))) return;
            echoed += static_cast<size_t>(n);
        }
    });
    std::thread writer([this] {
        for (size_t sent = 0; sent < kTotal; sent += 300)
            if (serial_->Write(Pattern(sent, 300).data(), 300) != 0) return;
    });
    EXPECT_TRUE(ReadPattern(serial_, 0, kTotal));
    writer.join();
    echo.join();
}

TEST_F(Connected, QueueStaysBoundedWhileNobodyReads) {
    constexpr size_t kTotal = 3u << 20;
    std::thread server([this] { peer_.SendAll(Pattern(0, kTotal)); });
    // The reader stops at about 256 KiB; TCP holds the server back from there.
    ASSERT_TRUE(WaitUntil([this] { return SerialTestSeam::ReaderPaused(*serial_); }, 10000));
    const size_t queued = SerialTestSeam::QueuedBytes(*serial_);
    EXPECT_GE(queued, size_t{256} * 1024);
    EXPECT_LT(queued, size_t{256} * 1024 + 64 * 1024);
    EXPECT_TRUE(ReadPattern(serial_, 0, kTotal));
    server.join();
}

// CTcpPt that counts its receive calls.
class CountingTcpPt : public CTcpPt {
public:
    explicit CountingTcpPt(std::atomic<int>* calls) : calls_(calls) {}
    int ReadChunk(unsigned maxCount) override {
        ++*calls_;
        return CTcpPt::ReadChunk(maxCount);
    }

private:
    std::atomic<int>* calls_;
};

TEST(TcpReader, StopsPollingWhenTheServerCloses) {
    Listener listener;
    std::atomic<int> calls{0};
    CSerial serial;
    TcpAddr address = MakeAddr("127.0.0.1", listener.port());
    ASSERT_TRUE(OpenWith(&serial, std::make_unique<CountingTcpPt>(&calls), &address));
    Sock peer = listener.Accept();
    ASSERT_TRUE(peer.SendAll("ab", 2));
    peer.Reset();
    uint8_t byte;
    EXPECT_EQ(serial.Read(&byte, 5000), 1);
    EXPECT_EQ(serial.Read(&byte, 5000), 1);
    EXPECT_EQ(serial.Read(&byte, 5000), -1);
    const int afterClose = calls.load();
    // Nothing to poll: the reader waits for its stop (sampled, as an absence
    // can only be).
    plat::SleepMs(500);
    EXPECT_EQ(calls.load(), afterClose);
    EXPECT_LE(afterClose, 3);
}

TEST(TcpOpen, AddressVariantsConnect) {
    struct Case {
        const char* name;
        const char* host;
        int32_t portOffset;
    };
    const Case cases[] = {
        {"numeric host", "127.0.0.1", 0},
        {"empty host is localhost", "", 0},
        {"named host", "localhost", 0},
        {"only the low 16 bits of the port count", "127.0.0.1", 65536},
        {"port with high bits set", "127.0.0.1", 0x70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        ASSERT_TRUE(listener.ok());
        TcpAddr address = MakeAddr(c.host, listener.port() + c.portOffset);
        CSerial serial;
        ASSERT_EQ(serial.Open(SERIAL_KIND_TCP, &address), 0);
        Sock peer = listener.Accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer.SendAll("x", 1));
        uint8_t byte = 0;
        EXPECT_EQ(serial.Read(&byte, 5000), 1);
        EXPECT_EQ(byte, 'x');
    }
}

TEST(TcpOpen, HostFieldWithoutTerminatorIsCutAt260) {
    TcpAddr address;
    std::memset(address.host, 'a', sizeof address.host);
    address.port = 1;
    CSerial serial;
    EXPECT_EQ(serial.Open(SERIAL_KIND_TCP, &address), -1);
    EXPECT_EQ(serial.fd, -1);
}

// Fills a listener's accept queue so that a further connect gets no answer.
std::vector<Sock> FillAcceptQueue(const Listener& listener) {
    std::vector<Sock> fillers;
    uint32_t loopback = 0;
    plat::ResolveHostIPv4("127.0.0.1", &loopback);
    for (int i = 0; i < 12; ++i) {
        Sock s(plat::SocketCreateTcp());
        plat::SocketSetNonBlocking(s.fd(), true);
        plat::SocketConnect(s.fd(), loopback, listener.port());
        fillers.push_back(std::move(s));
    }
    plat::SleepMs(200);
    return fillers;
}

TEST(TcpOpen, EachFailureReportsItsMessageAndLeavesNoSocket) {
    Listener refusing;
    const uint16_t closedPort = refusing.port();
    refusing.Close();
    Listener full;
    std::vector<Sock> fillers = FillAcceptQueue(full);

    // The transport's own text, then the line a user acts on: the address
    // and the reason.
    struct Case {
        const char* host;
        uint16_t port;
        const char* message;
        const char* reason;
    };
    const Case cases[] = {
        {"no-such-host.invalid", 2331, "CTcpPt::Open : gethostbyname Error", "not known"},
        {"255.255.255.255", 2331, "CTcpPt::Open : connect Error", ""},
        {"127.0.0.1", closedPort, "CTcpPt::Open : getsockopt Error", "refused"},
        {"127.0.0.1", full.port(), "CTcpPt::Open : select Error", "no answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ListWinCapture output;
        TcpAddr address = MakeAddr(c.host, c.port);
        CSerial serial;
        const uint64_t start = plat::MonotonicMs();
        EXPECT_EQ(serial.Open(SERIAL_KIND_TCP, &address), -1);
        EXPECT_LT(plat::MonotonicMs() - start, 5000u);
        EXPECT_EQ(serial.fd, -1);
        EXPECT_FALSE(serial.Transport());
        EXPECT_FALSE(serial.ReaderRunning());
        const std::vector<std::string> messages = output.Messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], c.message);
        const std::string where = std::string("cannot connect to ") + c.host + ":" + std::to_string(c.port) + ": ";
        EXPECT_EQ(messages[1].rfind(where, 0), 0u) << messages[1];
        EXPECT_NE(messages[1].find(c.reason), std::string::npos) << messages[1];

        SerialCell cell;
        EXPECT_EQ(OpenTransport(&cell, &address), -1);
        EXPECT_FALSE(cell.serial);
    }
}

}  // namespace

// The reader's readiness wait on its own, over a real loopback connection.
TEST(SocketReadiness, ReportsDataTheWakeAndTheCloseAndStandsUntilAReceive) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    uint32_t loopback = 0;
    ASSERT_TRUE(plat::ResolveHostIPv4("127.0.0.1", &loopback));
    Sock client(plat::SocketCreateTcp());
    ASSERT_TRUE(client);
    ASSERT_EQ(plat::SocketConnect(client.fd(), loopback, listener.port()), plat::kConnectDone);
    plat::SocketSetNonBlocking(client.fd(), true);
    Sock server = listener.Accept();
    ASSERT_TRUE(server);
    Sock wake(plat::SocketWakeCreate());
    ASSERT_TRUE(wake);

    plat::SocketReadiness readiness;
    char bytes[8];
    // Nothing there: a time-out (Windows reports the socket ready then too,
    // and the receive finds nothing).
    int ready = readiness.Wait(client.fd(), wake.fd(), 50);
    EXPECT_TRUE(ready == 0 || ready == plat::SocketReadiness::kReady) << ready;
    if (ready != 0) {
        EXPECT_EQ(plat::SocketRecv(client.fd(), bytes, sizeof bytes), -1);
        EXPECT_TRUE(plat::SocketLastErrorWouldBlock());
        readiness.Received();
    }

    ASSERT_TRUE(server.SendAll("ab", 2));
    EXPECT_EQ(readiness.Wait(client.fd(), wake.fd(), 5000), plat::SocketReadiness::kReady);
    // Not received yet: it still stands.
    EXPECT_EQ(readiness.Wait(client.fd(), wake.fd(), 5000), plat::SocketReadiness::kReady);
    EXPECT_EQ(plat::SocketRecv(client.fd(), bytes, sizeof bytes), 2);
    readiness.Received();

    // Bytes that come after a receive are reported again.
    ASSERT_TRUE(server.SendAll("cde", 3));
    EXPECT_EQ(readiness.Wait(client.fd(), wake.fd(), 5000), plat::SocketReadiness::kReady);
    EXPECT_EQ(plat::SocketRecv(client.fd(), bytes, sizeof bytes), 3);
    readiness.Received();

    server.Reset();
    EXPECT_EQ(readiness.Wait(client.fd(), wake.fd(), 5000) & plat::SocketReadiness::kReady,
              plat::SocketReadiness::kReady);
    EXPECT_EQ(plat::SocketRecv(client.fd(), bytes, sizeof bytes), 0);
    readiness.Received();

    ASSERT_TRUE(plat::SocketWakeSignal(wake.fd()));
    const uint64_t start = plat::MonotonicMs();
    EXPECT_NE(readiness.Wait(client.fd(), wake.fd(), 20000) & plat::SocketReadiness::kWoken, 0);
    EXPECT_LT(plat::MonotonicMs() - start, 5000u);
}
