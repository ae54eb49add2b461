// Whole sessions through a proxy that damages the connection: cuts in the
// middle of a read, a run, a halt and a breakpoint change; a server that
// goes silent; a flood without a frame end; replies whose checksum never
// matches; bytes corrupted at random. Every operation must end within its
// time-outs with its documented result, no thread may be left behind,
// memory must stay bounded, and the next session must work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/operations.h"
#include "driver/session_state.h"
#include "platform/process_stats.h"
#include "rsp/gdb_protocol.h"
#include "tests/support/fake_target.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/listwin.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        SleepMs(5);
    }
    return true;
}

int32_t Open(const std::string& address) {
    const std::string settings = "[main]\r\ngsaddr=" + address + "\r\n";
    SessionParams params{};
    params.settingsText = settings.c_str();
    return OpenSession(&params);
}

// Target memory that never holds the host's fill byte 0xEE, so that a byte
// the driver did not write is told apart from one it read.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>((x >> 16) % 0xEE);
    }
    return bytes;
}

constexpr uint32_t kRam = 0x20000000;
constexpr size_t kTransfer = 64 * 1024;

// The reply time-out T of a session whose faults provoke time-outs, and what
// a loaded machine may add to a bound written in units of it.
constexpr int kT = 250;
constexpr int kSlackMs = 1000;

// From now on the session waits kT for each answer instead of its own T.
void ScaleReplyTimeout() { SessionState().currentProtocol->SetReplyTimeout(kT); }

// How a read of a block came out, byte by byte.
struct ReadOutcome {
    size_t right = 0;
    size_t untouched = 0;  // still the 0xEE the host filled in
    size_t wrong = 0;
    bool reportedFailed = false;
    int32_t result = -1;
};

class FaultSession : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = std::make_unique<FakeTarget>(TargetOptions());
        proxy_ = std::make_unique<FaultProxy>(target_->port(), ProxySeed());
        // GoogleTest's Windows build starts a watcher thread for each thread
        // that first touches its per-thread state (a trace, a failure): this
        // thread's is started now, so that a failure is not also counted as
        // a thread the session left behind.
        { SCOPED_TRACE("thread baseline"); }
        // Everything this test keeps running is up; the driver's threads
        // come on top of these.
        baselineThreads_ = plat::ThreadCountOfThisProcess();
    }

    void TearDown() override {
        CloseSession();
        proxy_.reset();
        target_.reset();
    }

    virtual FakeTarget::Options TargetOptions() const { return FakeTarget::Options(); }
    // The proxy's random faults are the same on every run for one seed.
    virtual uint32_t ProxySeed() const { return 12; }

    FakeTarget& target() { return *target_; }
    FaultProxy& proxy() { return *proxy_; }

    ReadOutcome ReadBlock(uint32_t address, const std::vector<uint8_t>& expected) {
        std::vector<uint8_t> buffer(expected.size(), 0xEE);
        MemoryBlock block{0, address, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr};
        listWin_.Clear();
        ReadOutcome outcome;
        outcome.result = ReadMemoryBlocks(&block);
        for (size_t i = 0; i < buffer.size(); ++i) {
            if (buffer[i] == expected[i])
                ++outcome.right;
            else if (buffer[i] == 0xEE)
                ++outcome.untouched;
            else
                ++outcome.wrong;
        }
        char message[64];
        std::snprintf(message, sizeof message, "0x%x, ReadMem Error!\n", address);
        outcome.reportedFailed = listWin_.Count(message) > 0;
        return outcome;
    }

    // After a damaged session: the close works, the driver's threads are
    // gone, and a new session over an undamaged connection works.
    void ExpectRecovery() {
        const auto start = Clock::now();
        EXPECT_EQ(0, CloseSession());
        EXPECT_LT(MsSince(start), 8000);
        EXPECT_TRUE(WaitFor([&] { return plat::ThreadCountOfThisProcess() <= baselineThreads_; }, 5000))
            << plat::ThreadCountOfThisProcess() << " threads, " << baselineThreads_ << " before the session";
        proxy_->ClearFaults();
        ASSERT_EQ(0, Open(proxy_->Address()));
        const std::vector<uint8_t> bytes = Pattern(300, 99);
        target_->SetMemory(kRam + 0x100, bytes);
        const ReadOutcome outcome = ReadBlock(kRam + 0x100, bytes);
        EXPECT_EQ(0, outcome.result);
        EXPECT_EQ(bytes.size(), outcome.right);
        uint32_t pc = 15, value = 0;
        EXPECT_EQ(0, ReadRegisters(&pc, &value, 1));
        EXPECT_EQ(target_->Register(15), value);
        EXPECT_EQ(0, CloseSession());
    }

    ListWinCapture listWin_;
    std::unique_ptr<FakeTarget> target_;
    std::unique_ptr<FaultProxy> proxy_;
    int baselineThreads_ = 0;
};

// A run on its own host thread, as the host runs it.
class BackgroundRun {
public:
    explicit BackgroundRun(FaultProxy& proxy) : proxy_(proxy), thread_([this] {
        result_ = RunTarget();
        done_ = true;
    }) {}
    // A case that stopped early must not hang here: the halt ends the run
    // (after one reply time-out, when the server does not answer it); a run
    // that a halt does not end is broken off by cutting the connection, so
    // that the fault fails the case instead of hanging it.
    ~BackgroundRun() {
        if (!thread_.joinable()) return;
        if (!done_) ControlTarget(1, nullptr, nullptr);
        if (!WaitFor([this] { return done_.load(); }, 5000)) {
            ADD_FAILURE() << "the run did not end when halted: the connection is cut";
            proxy_.Cut();
        }
        thread_.join();
    }
    bool Finish(int timeoutMs) {
        if (!WaitFor([this] { return done_.load(); }, timeoutMs)) return false;
        thread_.join();
        return true;
    }
    int32_t result() const { return result_; }

private:
    FaultProxy& proxy_;
    std::atomic<int32_t> result_{-1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class FaultSessionRunning : public FaultSession {
protected:
    FakeTarget::Options TargetOptions() const override {
        FakeTarget::Options options;
        options.hitBreakpointAfterMs = -1;  // only an interrupt stops a run
        return options;
    }
};

}  // namespace

TEST_F(FaultSession, CutDuringMemoryRead) {
    const std::vector<uint8_t> bytes = Pattern(kTransfer, 1);
    target().SetMemory(kRam, bytes);
    ASSERT_EQ(0, Open(proxy().Address()));
    FaultProxy::Faults cut;
    cut.cutAfterBytes = proxy().BytesToClient() + 20000;
    proxy().SetToClient(cut);

    const auto start = Clock::now();
    const ReadOutcome outcome = ReadBlock(kRam, bytes);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(0, outcome.result);
    EXPECT_EQ(0u, outcome.wrong);
    EXPECT_GT(outcome.untouched, 0u);
    EXPECT_TRUE(outcome.reportedFailed) << outcome.right << " bytes read, " << outcome.untouched
                                        << " not read, reported as a success";
    EXPECT_TRUE(listWin_.Contains("connection to the GDB server is lost"));

    // The connection is gone: operations fail at once, without waiting.
    uint32_t numbers[2] = {0, 15}, values[2];
    auto t = Clock::now();
    EXPECT_EQ(263, ReadRegisters(numbers, values, 2));
    EXPECT_EQ(266, RunTarget());
    EXPECT_EQ(267, ControlTarget(2, nullptr, nullptr));
    EXPECT_LT(MsSince(t), 3000);
    ExpectRecovery();
}

TEST_F(FaultSessionRunning, CutDuringRun) {
    ASSERT_EQ(0, Open(proxy().Address()));
    listWin_.Clear();
    BackgroundRun run(proxy());
    ASSERT_TRUE(WaitFor([&] { return target().running(); }, 5000));
    const auto start = Clock::now();
    proxy().Cut();
    ASSERT_TRUE(run.Finish(3000));
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(266, run.result());
    EXPECT_TRUE(listWin_.Contains("Execute Error!\n"));
    EXPECT_FALSE(SessionState().run.RunInProgress());
    ExpectRecovery();
}

TEST_F(FaultSessionRunning, CutWhileHalting) {
    ASSERT_EQ(0, Open(proxy().Address()));
    BackgroundRun run(proxy());
    ASSERT_TRUE(WaitFor([&] { return target().running(); }, 5000));
    // The interrupt byte never reaches the server: the connection ends first.
    FaultProxy::Faults cut;
    cut.cutAfterBytes = proxy().BytesToServer();
    proxy().SetToServer(cut);
    const auto start = Clock::now();
    EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
    EXPECT_LT(MsSince(start), 2500);
    ASSERT_TRUE(run.Finish(3000));
    EXPECT_EQ(266, run.result());
    EXPECT_EQ(1u, target().CountPrefix("vCont;c"));
    ExpectRecovery();
}

TEST_F(FaultSessionRunning, ServerSilentWhileHalting) {
    ASSERT_EQ(0, Open(proxy().Address()));
    ScaleReplyTimeout();
    BackgroundRun run(proxy());
    ASSERT_TRUE(WaitFor([&] { return target().running(); }, 5000));
    // The server acknowledged the resume before it began to run: once the
    // proxy has passed on every byte the server sent until then, the silence
    // begins with the run under way, not with its acknowledgement lost.
    const int64_t sentBeforeTheRun = target().BytesSent();
    ASSERT_TRUE(WaitFor([&] { return proxy().BytesToClient() >= sentBeforeTheRun; }, 5000));
    FaultProxy::Faults stall;
    stall.stall = true;
    proxy().SetToClient(stall);
    const auto start = Clock::now();
    EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
    // The halt gives the stop reply one reply time-out, then breaks the
    // run's wait.
    EXPECT_GE(MsSince(start), kT - 20);
    EXPECT_LT(MsSince(start), kT + kSlackMs);
    ASSERT_TRUE(run.Finish(kT + kSlackMs));
    EXPECT_EQ(266, run.result());
    EXPECT_TRUE(listWin_.Contains("Execute Error!\n"));
    ExpectRecovery();
}

TEST_F(FaultSessionRunning, CutDuringBreakpointChangeWhileRunning) {
    ASSERT_EQ(0, Open(proxy().Address()));
    BackgroundRun run(proxy());
    ASSERT_TRUE(WaitFor([&] { return target().running(); }, 5000));
    // The interrupt and the acknowledgement of the stop reply get through;
    // the connection ends when the breakpoint request follows them.
    FaultProxy::Faults cut;
    cut.cutAfterBytes = proxy().BytesToServer() + 2;
    proxy().SetToServer(cut);
    listWin_.Clear();
    uint32_t placed = 0x12345678;
    const auto start = Clock::now();
    EXPECT_EQ(148, SetBreakpoint(0x300, 0, &placed));
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(0x12345678u, placed);
    EXPECT_TRUE(listWin_.Contains("InsertBP Error!\n"));
    EXPECT_TRUE(SessionState().breakpoints.empty());
    // The run is resumed after the change and finds the connection gone.
    ASSERT_TRUE(run.Finish(5000));
    EXPECT_EQ(266, run.result());
    EXPECT_TRUE(target().Received("\x03"));
    EXPECT_TRUE(target().Breakpoints().empty());
    ExpectRecovery();
}

TEST_F(FaultSession, ServerStopsAnswering) {
    ASSERT_EQ(0, Open(proxy().Address()));
    FaultProxy::Faults stall;
    stall.stall = true;
    proxy().SetToClient(stall);
    ScaleReplyTimeout();
    listWin_.Clear();
    target().ClearLog();
    uint32_t pc = 15, value = 0;
    // Over TCP "g" goes out once (the server has it; a copy would be
    // answered twice) and its acknowledgement is awaited for as long as four
    // transmissions would take; a request never acknowledged has no reply
    // to wait for.
    const auto start = Clock::now();
    EXPECT_EQ(263, ReadRegisters(&pc, &value, 1));
    EXPECT_GE(MsSince(start), 4 * kT - 20);
    EXPECT_LT(MsSince(start), 4 * kT + kSlackMs);
    EXPECT_EQ(1u, target().CountPrefix("g"));
    EXPECT_TRUE(listWin_.Contains("FetchReg Error!\n"));
    ExpectRecovery();
}

// The close removes the session's breakpoints, but a server that stops
// answering is not asked for each of them in turn: the close stays bounded.
TEST_F(FaultSession, CloseWithBreakpointsAndASilentServer) {
    ASSERT_EQ(0, Open(proxy().Address()));
    uint32_t placed = 0;
    for (uint32_t address : {0x200u, 0x300u, 0x400u}) ASSERT_EQ(0, SetBreakpoint(address, 0, &placed));
    ScaleReplyTimeout();
    FaultProxy::Faults stall;
    stall.stall = true;
    proxy().SetToClient(stall);
    const auto start = Clock::now();
    EXPECT_EQ(0, CloseSession());
    // One removal's transmissions, not three removals' (nor a hang).
    EXPECT_LT(MsSince(start), 8 * kT + kSlackMs);
    EXPECT_GE(target().CountPrefix("z0,200"), 1u);  // with its repeats
    EXPECT_EQ(0u, target().CountPrefix("z0,300"));
    ExpectRecovery();
}

TEST_F(FaultSession, FloodWithoutFrameEnd) {
    ASSERT_EQ(0, Open(proxy().Address()));
    const uint64_t memoryBefore = plat::ResidentBytesOfThisProcess();
    FaultProxy::Faults flood;
    flood.floodBytes = 64 * 1024 * 1024;
    proxy().SetToClient(flood);

    // Each operation reads through about a megabyte of the flood before it
    // gives up; none of them takes the junk for a reply.
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> expected(16, 0);
        const ReadOutcome outcome = ReadBlock(kRam, expected);
        EXPECT_EQ(0, outcome.result);
        EXPECT_TRUE(outcome.reportedFailed);
        EXPECT_EQ(expected.size(), outcome.untouched);
    }
    EXPECT_LT(MsSince(start), 20000);
    // The flood comes to rest once the driver takes no more (its queue and
    // the socket buffers full), or once all of it has passed: whatever the
    // driver kept is in its memory then.
    int64_t passed = -1;
    const auto quiet = Clock::now() + std::chrono::seconds(10);
    while (proxy().BytesToClient() != passed && Clock::now() < quiet) {
        passed = proxy().BytesToClient();
        SleepMs(100);
    }
    const uint64_t memoryAfter = plat::ResidentBytesOfThisProcess();
    // What arrives is dropped as it is read: the driver holds at most its
    // queue limit and one frame's worth (a little over 1 MiB), not the
    // flood. The bound leaves room for what a sanitizer keeps beside each
    // allocation (about 12 MiB in all under ThreadSanitizer, measured in a
    // process of its own) and is far below what keeping the flood would
    // take.
    if (memoryBefore > 0 && memoryAfter > memoryBefore) {
        EXPECT_LT(memoryAfter - memoryBefore, 24u * 1024 * 1024) << "resident memory grew by "
                                                                 << (memoryAfter - memoryBefore) << " bytes";
    }
    EXPECT_LE(SessionState().currentProtocol->PacketBufferSize(), RSP_MAX_FRAME_LENGTH + 1);
    ExpectRecovery();
}

TEST_F(FaultSession, BadChecksumEveryTime) {
    ASSERT_EQ(0, Open(proxy().Address()));
    ScaleReplyTimeout();
    FaultProxy::Faults bad;
    bad.badChecksum = true;
    proxy().SetToClient(bad);
    listWin_.Clear();
    const auto start = Clock::now();
    uint32_t pc = 15, value = 0;
    EXPECT_EQ(263, ReadRegisters(&pc, &value, 1));
    const std::vector<uint8_t> bytes = Pattern(64, 5);
    target().SetMemory(kRam, bytes);
    const ReadOutcome outcome = ReadBlock(kRam, bytes);
    EXPECT_EQ(0, outcome.result);
    EXPECT_TRUE(outcome.reportedFailed);
    EXPECT_EQ(bytes.size(), outcome.untouched);
    char reply[1024] = "untouched";
    EXPECT_EQ(0, ControlTarget(8, "monitor reset", reply));
    EXPECT_STREQ("untouched", reply);
    // Every damaged reply is answered with '-'; the server repeats it at once
    // (or, when the '-' lands where it expects another acknowledgement, lets
    // the receive time out): each operation gives up after its three tries.
    EXPECT_LT(MsSince(start), 8 * kT + kSlackMs);
    ExpectRecovery();
}

namespace {

// The cases below check the data, and keep the protocol's own reply
// time-out: under a scaled-down one, a reply that a loaded machine merely
// delays would time out too, and the exchange does not yet tell a reply
// that comes after its request was given up from the next request's (see
// tests/host/misbehaving_server_test.sh, scenario late-read).
class FaultSessionCorrupted : public FaultSession {
protected:
    // The smallest frames the driver uses, so that many get through undamaged.
    FakeTarget::Options TargetOptions() const override {
        FakeTarget::Options options;
        options.packetSize = "40";
        return options;
    }
    // A seed whose damage lets the write get through most of its block
    // before one chunk is refused four times.
    uint32_t ProxySeed() const override { return 7; }
};

}  // namespace

// One byte in a hundred damaged (one bit flipped) on the way to the driver.
// A single flipped bit always changes the checksum, so a damaged frame is
// refused and asked for again; several flips in one frame can cancel out in
// the 8-bit sum, and such a frame is taken as good: the protocol has no
// other check. The proxy counts those frames; wrong data is acceptable only
// when it saw one.
TEST_F(FaultSessionCorrupted, OnePercentOfBytesCorruptedOnRead) {
    const std::vector<uint8_t> bytes = Pattern(kTransfer, 3);
    target().SetMemory(kRam, bytes);
    ASSERT_EQ(0, Open(proxy().Address()));
    FaultProxy::Faults corrupt;
    corrupt.corruptRate = 0.01;
    proxy().SetToClient(corrupt);
    const auto start = Clock::now();
    const ReadOutcome outcome = ReadBlock(kRam, bytes);
    EXPECT_LT(MsSince(start), 20000);
    EXPECT_EQ(0, outcome.result);
    if (outcome.wrong > 0) {
        EXPECT_GT(proxy().UndetectableFramesToClient(), 0);
    }
    if (outcome.right != bytes.size()) {
        EXPECT_TRUE(outcome.reportedFailed) << outcome.right << " bytes right, " << outcome.untouched
                                            << " not read, " << outcome.wrong << " wrong";
    }
    ExpectRecovery();
}

// Toward the server, whose checksum test refuses damaged requests. A
// sixteenth of the read's size keeps the case short: every damaged frame
// start or end costs a reply time-out's wait for the acknowledgement.
TEST_F(FaultSessionCorrupted, OnePercentOfBytesCorruptedOnWrite) {
    const size_t size = kTransfer / 16;
    target().SetMemory(kRam, std::vector<uint8_t>(size, 0));
    ASSERT_EQ(0, Open(proxy().Address()));
    std::vector<uint8_t> bytes = Pattern(size, 4);
    FaultProxy::Faults corrupt;
    corrupt.corruptRate = 0.01;
    proxy().SetToServer(corrupt);
    listWin_.Clear();
    MemoryBlock block{0, kRam, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr};
    const auto start = Clock::now();
    EXPECT_EQ(0, WriteMemoryBlocks(&block));
    EXPECT_LT(MsSince(start), 30000);
    const bool reportedFailed = listWin_.Contains("0x20000000, WriteMem Error!\n");
    if (!reportedFailed) {
        const bool same = target().Memory(kRam, size) == bytes;
        EXPECT_TRUE(same || proxy().UndetectableFramesToServer() > 0);
    }
    ExpectRecovery();
}

// The same with a rate at which most frames get through: the data read
// back, after the repeats, is right.
TEST_F(FaultSessionCorrupted, RareCorruptionIsRepaired) {
    const std::vector<uint8_t> bytes = Pattern(16 * 1024, 6);
    target().SetMemory(kRam, bytes);
    ASSERT_EQ(0, Open(proxy().Address()));
    FaultProxy::Faults corrupt;
    corrupt.corruptRate = 0.0005;
    proxy().SetToClient(corrupt);
    const ReadOutcome outcome = ReadBlock(kRam, bytes);
    EXPECT_EQ(0, outcome.result);
    if (proxy().UndetectableFramesToClient() == 0) {
        EXPECT_EQ(0u, outcome.wrong);
        if (!outcome.reportedFailed) {
            EXPECT_EQ(bytes.size(), outcome.right);
        }
    }
    ExpectRecovery();
}
