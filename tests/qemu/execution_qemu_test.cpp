// Breakpoints, running, stepping and halting against QEMU's gdbstub with the
// demo firmware.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "platform/sync.h"
#include "rsp/rdp.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/qemu_target.h"

namespace {

constexpr uint32_t kPc = 15;

RdpRunRequest DriverRequest() { return RdpRunRequest{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, 0, 0}; }

bool ReadPc(ProtocolClient& client, uint32_t* pc) {
    RdpRegFetch fetch{&kPc, pc, 1};
    return client->FetchReg(&fetch) == 0;
}

uint32_t ReadWord(ProtocolClient& client, uint32_t address) {
    uint8_t bytes[4] = {};
    RdpMemBlock block{address, bytes, 4};
    if (client->ReadMem(&block) != 0) return 0xffffffff;
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Lets the target run freely and halts it from this thread while the run
// waits on another: once the resume request is on the wire (a halt before it
// would only hold back a resume not yet sent, and this run is not the
// driver's) and the loop has had a moment. Returns the run's result, and in
// *haltMs how long the halt took to end the run.
int RunAndHalt(ProtocolClient& client, RdpRunRequest* request, uint64_t* haltMs = nullptr) {
    int result = -1;
    std::thread run([&] { result = client->Execute(request); });
    const uint64_t deadline = plat::MonotonicMs() + 10000;
    while (!client->WaitingForStop() && plat::MonotonicMs() < deadline) plat::SleepMs(1);
    EXPECT_TRUE(client->WaitingForStop()) << "the resume request did not go out";
    plat::SleepMs(50);
    const uint64_t halted = plat::MonotonicMs();
    client->Halt();
    run.join();
    if (haltMs) *haltMs = plat::MonotonicMs() - halted;
    return result;
}

// Free runs ended by a halt, until the counter has passed `floor`: a loaded
// machine may give the target no time to run in one of them. Every run must
// end with the interrupt's stop. True once the counter passed it.
bool RunFreelyUntilCounterPasses(ProtocolClient& client, uint32_t counter, uint32_t floor) {
    const uint64_t deadline = plat::MonotonicMs() + 20000;
    do {
        RdpRunRequest request = DriverRequest();
        if (RunAndHalt(client, &request) != 0 || request.ended != 0 || request.stopSignal == 5) {
            ADD_FAILURE() << "the halted run ended with stop signal " << request.stopSignal;
            return false;
        }
        if (ReadWord(client, counter) > floor) return true;
    } while (plat::MonotonicMs() < deadline);
    return false;
}

}  // namespace

TEST(QemuExecution, BreakpointContinueStepRemove) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    ProtocolClient client(qemu.port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());
    const uint32_t tick = qemu.Symbol("demo_tick");
    ASSERT_NE(0u, tick);

    RdpBreakpoint bp{};
    bp.address = tick;
    bp.length = 4;
    ASSERT_EQ(0, client->InsertBP(&bp));

    RdpRunRequest run = DriverRequest();
    ASSERT_EQ(0, client->Execute(&run));
    EXPECT_EQ(0, run.ended);
    EXPECT_EQ(5, run.stopSignal);
    uint32_t pc = 0;
    ASSERT_TRUE(ReadPc(client, &pc));
    EXPECT_EQ(tick, pc);

    RdpRunRequest step = DriverRequest();
    ASSERT_EQ(0, client->Step(&step));
    EXPECT_EQ(0, step.ended);
    uint32_t stepped = 0;
    ASSERT_TRUE(ReadPc(client, &stepped));
    EXPECT_NE(tick, stepped);
    EXPECT_GT(stepped, tick);
    EXPECT_LT(stepped, tick + 16);

    ASSERT_EQ(0, client->RemoveBP(&bp));

    // With the breakpoint gone the loop runs until it is halted, and the
    // stop is the interrupt's, not a breakpoint's.
    const uint32_t counter = qemu.Symbol("tick_count");
    const uint32_t ticksBefore = ReadWord(client, counter);
    EXPECT_TRUE(RunFreelyUntilCounterPasses(client, counter, ticksBefore + 1));
}

TEST(QemuExecution, HaltAFreeRunningTarget) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    ProtocolClient client(qemu.port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());
    const uint32_t counter = qemu.Symbol("tick_count");
    ASSERT_NE(0u, counter);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const uint32_t before = ReadWord(client, counter);
        RdpRunRequest request = DriverRequest();
        uint64_t haltMs = 0;
        EXPECT_EQ(0, RunAndHalt(client, &request, &haltMs));
        // The server answered the interrupt: no wait for the cancel, which
        // comes after one reply time-out.
        EXPECT_LT(haltMs, static_cast<uint64_t>(client->ReplyTimeoutMs()));
        EXPECT_EQ(0, request.ended);
        EXPECT_EQ(1, request.stopThread);
        uint32_t pc = 0;
        ASSERT_TRUE(ReadPc(client, &pc));
        EXPECT_LT(pc, QemuTarget::kFlashSize);
        EXPECT_TRUE(RunFreelyUntilCounterPasses(client, counter, before));
    }
}
