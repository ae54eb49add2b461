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

// Lets the target run freely, then halts it from this thread while the run
// waits on another. Returns the run's result.
int RunAndHalt(ProtocolClient& client, RdpRunRequest* request, unsigned runMs) {
    int result = -1;
    std::thread run([&] { result = client->Execute(request); });
    plat::SleepMs(runMs);
    client->Halt();
    run.join();
    return result;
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
    RdpRunRequest loose = DriverRequest();
    EXPECT_EQ(0, RunAndHalt(client, &loose, 300));
    EXPECT_EQ(0, loose.ended);
    EXPECT_NE(5, loose.stopSignal);
    EXPECT_GT(ReadWord(client, counter), ticksBefore + 1);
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
        const uint64_t start = plat::MonotonicMs();
        EXPECT_EQ(0, RunAndHalt(client, &request, 500));
        // The server answered the interrupt: no wait for the cancel.
        EXPECT_LT(plat::MonotonicMs() - start, 500u + 5000u);
        EXPECT_EQ(0, request.ended);
        EXPECT_EQ(1, request.stopThread);
        uint32_t pc = 0;
        ASSERT_TRUE(ReadPc(client, &pc));
        EXPECT_LT(pc, QemuTarget::kFlashSize);
        EXPECT_GT(ReadWord(client, counter), before);
    }
}
