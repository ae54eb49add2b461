// The named-pipe transport against a real pipe server in this process (a
// Windows named pipe; natively a Unix-domain socket at a path): bytes both
// ways, a missing and a busy pipe, readiness through the watcher, Close
// during a watch cycle, and the server's closing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/named_pipe.h"
#include "platform/sync.h"
#include "tests/serial/device_fixture.h"
#include "tests/support/serial_seam.h"
#include "transport/named_pipe_pt.h"

namespace {

std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

std::string QueuedBytes(CSerial& serial) { return SerialTestSeam::QueuedText(serial); }

// A pipe server and a CNamedPipePt opened on it without a reader, so that
// the test drives the readiness wait itself.
class BarePipe : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = plat::PipeServer::Create(UniquePipeName());
        ASSERT_TRUE(server_);
        pipe_.owner = &owner_;
        ASSERT_EQ(0, pipe_.Open(server_->path().c_str()));
        ASSERT_TRUE(server_->Accept(5000));
    }
    void TearDown() override { pipe_.Close(); }

    PipeWatch* Watch() { return dynamic_cast<PipeWatch*>(owner_.state.get()); }

    std::unique_ptr<plat::PipeServer> server_;
    CSerial owner_;
    CNamedPipePt pipe_;
};

}  // namespace

TEST(NamedPipe, BytesBothWaysThroughCSerial) {
    auto server = plat::PipeServer::Create(UniquePipeName());
    ASSERT_TRUE(server);
    CSerial serial;
    ASSERT_EQ(0, serial.Open(SERIAL_KIND_NAMED_PIPE, server->path().c_str()));
    ASSERT_TRUE(server->Accept(5000));

    const std::string request = "$qSupported#37";
    ASSERT_EQ(0, SerialTestSeam::Transport(serial)->Write(request.data(), static_cast<int>(request.size())));
    std::string received;
    char buffer[64];
    while (received.size() < request.size()) {
        const int n = server->Read(buffer, sizeof buffer, 5000);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(request, received);

    // More than one chunk and one block, in order.
    const std::string reply = Pattern(3000);
    ASSERT_TRUE(server->WriteAll(reply.data(), static_cast<int>(reply.size())));
    EXPECT_EQ(reply, ReadBytes(serial, reply.size()));
}

TEST(NamedPipe, MissingPipeFailsAtOnce) {
    // A pipe next to one that exists.
    auto server = plat::PipeServer::Create(UniquePipeName());
    ASSERT_TRUE(server);
    const std::string path = server->path() + "-nobody";
    CSerial serial;
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(-1, serial.Open(SERIAL_KIND_NAMED_PIPE, path.c_str()));
    // Well below the wait for a busy pipe's free instance.
    EXPECT_LT(plat::MonotonicMs() - start, static_cast<uint64_t>(CNamedPipePt::kFreeInstanceWaitMs * 3 / 4));
    EXPECT_EQ(-1, serial.fd);
    EXPECT_FALSE(SerialTestSeam::Transport(serial));
    EXPECT_FALSE(serial.state);
}

TEST(NamedPipe, BusyPipeWaitsForAFreeInstanceThenFails) {
    auto server = plat::PipeServer::Create(UniquePipeName(), 1);
    ASSERT_TRUE(server);
    CSerial first;
    ASSERT_EQ(0, first.Open(SERIAL_KIND_NAMED_PIPE, server->path().c_str()));
    CSerial second;
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(-1, second.Open(SERIAL_KIND_NAMED_PIPE, server->path().c_str()));
    const uint64_t waited = plat::MonotonicMs() - start;
    EXPECT_GE(waited, static_cast<uint64_t>(CNamedPipePt::kFreeInstanceWaitMs * 3 / 4));
    EXPECT_LT(waited, 10000u);
    EXPECT_EQ(-1, second.fd);
}

TEST_F(BarePipe, DataWaitingWhenTheWaitIsArmedIsReportedByTheFirstPeek) {
    ASSERT_TRUE(server_->WriteAll("early", 5));
    ASSERT_TRUE(WaitUntil([&] { return plat::PipePeekAvailable(owner_.fd) == 5; }));
    const plat::Handle* readEvent = nullptr;
    const plat::Handle* exceptEvent = nullptr;
    pipe_.GetWaitHandles(&readEvent, &exceptEvent);
    ASSERT_EQ(&Watch()->readReady, readEvent);
    ASSERT_EQ(&Watch()->exceptReady, exceptEvent);
    EXPECT_EQ(0, plat::WaitOne(*readEvent, 2000));
    EXPECT_EQ(plat::kWaitTimeout, plat::WaitOne(*exceptEvent, 0));
    pipe_.EndWait();
    EXPECT_EQ(0, plat::WaitOne(Watch()->watcherIdle, 0));

    EXPECT_EQ(5, pipe_.ReadChunk(511));
    EXPECT_EQ("early", QueuedBytes(owner_));
    // Empty now: returns at once, nothing queued.
    EXPECT_EQ(0, pipe_.ReadChunk(511));
    EXPECT_EQ(0, pipe_.Flush());
    EXPECT_EQ(0, pipe_.FlushInput());
    EXPECT_EQ("early", QueuedBytes(owner_));
}

TEST_F(BarePipe, ReadChunkTakesNoMoreThanAsked) {
    ASSERT_TRUE(server_->WriteAll("0123456789", 10));
    ASSERT_TRUE(WaitUntil([&] { return plat::PipePeekAvailable(owner_.fd) == 10; }));
    EXPECT_EQ(4, pipe_.ReadChunk(4));
    EXPECT_EQ(6, pipe_.ReadChunk(511));
    EXPECT_EQ("0123456789", QueuedBytes(owner_));
}

TEST_F(BarePipe, CloseDuringAWatchCycleEndsTheWatcherThenThePipe) {
    const plat::Handle* readEvent = nullptr;
    const plat::Handle* exceptEvent = nullptr;
    pipe_.GetWaitHandles(&readEvent, &exceptEvent);
    // The watcher is in its cycle, peeking at an empty pipe.
    ASSERT_TRUE(WaitUntil([&] { return plat::WaitOne(Watch()->watcherIdle, 0) != 0; }));
    const uint64_t start = plat::MonotonicMs();
    pipe_.Close();
    EXPECT_LT(plat::MonotonicMs() - start, 2000u);
    EXPECT_EQ(-1, owner_.fd);
    EXPECT_FALSE(owner_.state);
    char byte;
    EXPECT_EQ(-1, server_->Read(&byte, 1, 5000));
    pipe_.Close();  // a second Close does nothing
    EXPECT_EQ(-1, owner_.fd);
}

TEST_F(BarePipe, ServerClosingSignalsTheExceptionEvent) {
    server_->CloseClient();
    const plat::Handle* readEvent = nullptr;
    const plat::Handle* exceptEvent = nullptr;
    pipe_.GetWaitHandles(&readEvent, &exceptEvent);
    EXPECT_EQ(0, plat::WaitOne(*exceptEvent, 5000));
    pipe_.EndWait();
    EXPECT_EQ(-1, pipe_.ReadChunk(511));
}

// The reader stops polling a pipe the server has closed: the bytes sent
// right before the close are still delivered, then reads fail at once.
TEST(NamedPipe, ServerClosingEndsTheStream) {
    auto server = plat::PipeServer::Create(UniquePipeName());
    ASSERT_TRUE(server);
    CSerial serial;
    ASSERT_EQ(0, serial.Open(SERIAL_KIND_NAMED_PIPE, server->path().c_str()));
    ASSERT_TRUE(server->Accept(5000));
    ASSERT_TRUE(server->WriteAll("bye", 3));
    server->CloseClient();
    EXPECT_EQ("bye", ReadBytes(serial, 3));
    uint8_t byte = 0;
    int result = -2;
    const uint64_t start = plat::MonotonicMs();
    while (result == -2 && plat::MonotonicMs() - start < 10000) result = serial.Read(&byte, 500);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(-1, serial.Read(&byte, 0));
}
