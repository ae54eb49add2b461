// The driver's run control against QEMU's gdbstub with the demo firmware: a
// run from a hit breakpoint, breakpoint changes and halts during runs in a
// loop, and live reads while the target runs (with the pause each one makes,
// as the server sees it, printed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/operations.h"
#include "driver/session_state.h"
#include "rsp/gdb_protocol.h"
#include "platform/sync.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/qemu_target.h"

namespace {

int32_t Open(const std::string& address, const std::string& extra = "") {
    const std::string text = "[main]\r\ngsaddr=" + address + "\r\n" + extra;
    SessionParams params{};
    params.settingsText = text.c_str();
    return OpenSession(&params);
}

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
    const uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    while (!condition()) {
        if (plat::MonotonicMs() >= deadline) return false;
        plat::SleepMs(1);
    }
    return true;
}

uint32_t Pc() {
    uint32_t number = 15, value = 0;
    EXPECT_EQ(0, ReadRegisters(&number, &value, 1));
    return value;
}

int32_t ReadWord(uint32_t address, uint32_t* value) {
    uint8_t bytes[4] = {};
    MemoryBlock block{0, address, bytes, 4, nullptr};
    const int32_t result = ReadMemoryBlocks(&block);
    *value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return result;
}

// RunTarget on its own thread. A run that does not end when asked is ended
// by stopping QEMU, so that a fault fails the test instead of hanging it.
class BackgroundRun {
public:
    explicit BackgroundRun(QemuTarget& qemu) : qemu_(qemu), thread_([this] {
        result_ = RunTarget();
        done_ = true;
    }) {}
    ~BackgroundRun() { Finish(0); }
    bool Finish(int timeoutMs) {
        if (!thread_.joinable()) return ended_;
        ended_ = WaitUntil([this] { return done_.load(); }, timeoutMs);
        if (!ended_) qemu_.Stop();
        thread_.join();
        return ended_;
    }
    int32_t result() const { return result_; }

private:
    QemuTarget& qemu_;
    std::atomic<int32_t> result_{-1};
    std::atomic<bool> done_{false};
    bool ended_ = false;
    std::thread thread_;
};

bool RunStarted() {
    return WaitUntil([] { return SessionState().run.RunInProgress(); }, 5000);
}

struct Spread {
    double medianMs, maxMs;
};

Spread SpreadOf(std::vector<uint64_t> us) {
    if (us.empty()) return {0, 0};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2] / 1000.0, us.back() / 1000.0};
}

class QemuRunControl : public ::testing::Test {
protected:
    void TearDown() override { CloseSession(); }
};

}  // namespace

// The server does not step over a client's breakpoint: the driver does, so
// a second run from a hit breakpoint comes back after one loop iteration.
TEST_F(QemuRunControl, RunFromAHitBreakpointComesBackAfterOneIteration) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    const uint32_t tick = qemu.Symbol("demo_tick");
    const uint32_t counter = qemu.Symbol("tick_count");
    ASSERT_EQ(0, Open("127.0.0.1:" + std::to_string(qemu.port())));
    uint32_t placed = 0;
    ASSERT_EQ(0, SetBreakpoint(tick, 0, &placed));
    ASSERT_EQ(0, RunTarget());
    ASSERT_EQ(tick, Pc());
    uint32_t before = 0;
    ASSERT_EQ(0, ReadWord(counter, &before));
    for (uint32_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, RunTarget());
        EXPECT_EQ(tick, Pc());
        uint32_t now = 0;
        ASSERT_EQ(0, ReadWord(counter, &now));
        EXPECT_EQ(before + round, now);
    }
    // A step from it is one instruction, and the breakpoint stays.
    ASSERT_EQ(0, ControlTarget(2, nullptr, nullptr));
    const uint32_t stepped = Pc();
    EXPECT_GT(stepped, tick);
    EXPECT_LT(stepped, tick + 8);
    ASSERT_EQ(0, RunTarget());
    EXPECT_EQ(tick, Pc());
    EXPECT_EQ(0, ClearBreakpoint(tick));
}

// Run, a breakpoint set and cleared while running, a halt at once, wait: the
// run always ends with success, at every timing of the halt.
TEST_F(QemuRunControl, HaltAfterBreakpointChangesWhileRunningNeverHangs) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    const uint32_t idle = qemu.Symbol("demo_idle");  // never reached while the demo runs
    ASSERT_EQ(0, Open("127.0.0.1:" + std::to_string(qemu.port())));
    constexpr int kCycles = 200;
    std::vector<uint64_t> cycleUs;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        const uint64_t start = plat::MonotonicUs();
        BackgroundRun run(qemu);
        ASSERT_TRUE(RunStarted());
        uint32_t placed = 0;
        ASSERT_EQ(0, SetBreakpoint(idle, 0, &placed));
        ASSERT_EQ(0, ClearBreakpoint(idle));
        ASSERT_EQ(0, ControlTarget(1, nullptr, nullptr));
        ASSERT_TRUE(run.Finish(5000));
        ASSERT_EQ(0, run.result());
        cycleUs.push_back(plat::MonotonicUs() - start);
    }
    const Spread spread = SpreadOf(cycleUs);
    std::printf("%d cycles of run, set, clear, halt, wait: median %.2f ms, max %.2f ms\n", kCycles,
                spread.medianMs, spread.maxMs);
}

// Live watch off: a read while running is busy at once. On: reads of the
// counter the firmware increments succeed while the run goes on, a
// breakpoint set while running is still hit, and halt ends a run as usual.
TEST_F(QemuRunControl, LiveReadsWhileTheTargetRuns) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    const uint32_t tick = qemu.Symbol("demo_tick");
    const uint32_t counter = qemu.Symbol("tick_count");
    FaultProxy proxy(qemu.port());

    ASSERT_EQ(0, Open(proxy.Address()));
    {
        BackgroundRun run(qemu);
        ASSERT_TRUE(RunStarted());
        uint32_t value = 0;
        const uint64_t start = plat::MonotonicUs();
        EXPECT_EQ(172, ReadWord(counter, &value));
        std::printf("live watch off: busy after %.2f ms\n", (plat::MonotonicUs() - start) / 1000.0);
        EXPECT_LT(plat::MonotonicUs() - start, 500000u);
        EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
        ASSERT_TRUE(run.Finish(5000));
        EXPECT_EQ(0, run.result());
    }
    // The close's "k" ends QEMU: a fresh one for the session with live watch.
    ASSERT_EQ(0, CloseSession());
    ASSERT_TRUE(qemu.Restart()) << qemu.error();
    FaultProxy liveProxy(qemu.port());

    ASSERT_EQ(0, Open(liveProxy.Address(), "livewatch=1\r\n"));
    std::vector<uint64_t> readUs;
    {
        BackgroundRun run(qemu);
        ASSERT_TRUE(RunStarted());
        // Reads at a host's refresh pace; between two of them the target
        // runs on, so each one (after the first) finds the counter further,
        // though a loaded machine may need more than one read to show it.
        uint32_t last = 0;
        for (int i = 0; i < 20; ++i) {
            plat::SleepMs(50);
            uint32_t value = 0;
            const uint64_t deadline = plat::MonotonicMs() + 10000;
            do {
                const uint64_t start = plat::MonotonicUs();
                ASSERT_EQ(0, ReadWord(counter, &value)) << i;
                readUs.push_back(plat::MonotonicUs() - start);
            } while (i > 0 && value <= last && plat::MonotonicMs() < deadline);
            if (i > 0) {
                EXPECT_GT(value, last) << i;
            }
            last = value;
        }
        uint32_t placed = 0;
        ASSERT_EQ(0, SetBreakpoint(tick, 0, &placed));
        ASSERT_TRUE(run.Finish(5000));
        EXPECT_EQ(0, run.result());
        EXPECT_EQ(tick, Pc());
        ASSERT_EQ(0, ClearBreakpoint(tick));
    }
    {
        BackgroundRun run(qemu);
        ASSERT_TRUE(RunStarted());
        uint32_t value = 0;
        EXPECT_EQ(0, ReadWord(counter, &value));
        EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
        ASSERT_TRUE(run.Finish(5000));
        EXPECT_EQ(0, run.result());
    }
    const Spread reads = SpreadOf(readUs);
    std::vector<uint64_t> pauses = liveProxy.InterruptToResumeUs();
    // The breakpoint's pause is no live read's.
    if (pauses.size() > readUs.size()) pauses.resize(readUs.size());
    const Spread paused = SpreadOf(pauses);
    std::printf("live reads: %zu, call median %.2f ms max %.2f ms; target paused (interrupt to resume) "
                "median %.2f ms max %.2f ms\n",
                readUs.size(), reads.medianMs, reads.maxMs, paused.medianMs, paused.maxMs);
    EXPECT_LT(reads.maxMs, 1000.0);
}

// A pipelined block read on one host thread while another halts the run:
// whichever comes first, the run ends with success and the block (the
// firmware's flash, 32 requests of it in flight) comes back whole, so the
// halt's interrupt never lands among the pipeline's requests unseen.
TEST_F(QemuRunControl, PipelinedReadWhileAnotherThreadHaltsEndsCorrectly) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    const std::vector<uint8_t> image = qemu.Image();
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(0, Open("127.0.0.1:" + std::to_string(qemu.port()), "livewatch=1\r\n"));
    ASSERT_TRUE(SessionState().currentProtocol->Pipeline().Open());
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        BackgroundRun run(qemu);
        ASSERT_TRUE(RunStarted());
        std::vector<uint8_t> flash(image.size(), 0);
        std::atomic<int32_t> readResult{-1};
        std::atomic<bool> readDone{false};
        std::thread reader([&] {
            MemoryBlock block{0, 0, flash.data(), static_cast<uint32_t>(flash.size()), nullptr};
            readResult = ReadMemoryBlocks(&block);
            readDone = true;
        });
        plat::SleepMs(cycle % 4);
        EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
        const bool ended = WaitUntil([&] { return readDone.load(); }, 10000);
        if (!ended) qemu.Stop();
        reader.join();
        ASSERT_TRUE(ended);
        ASSERT_TRUE(run.Finish(5000));
        EXPECT_EQ(0, run.result());
        EXPECT_EQ(0, readResult.load());
        EXPECT_TRUE(flash == image);
    }
    EXPECT_TRUE(SessionState().currentProtocol->Pipeline().Open());
}
