// The built driver library loaded, used and unloaded again and again in one
// process, as a host does that opens and closes its projects: after each
// unload the library must be gone from the process, with every thread it
// started and every handle it opened. And a reader that is late when its
// session closes, with the module unloaded under it: the module must stay
// until the reader has ended, and go with the next session's end. The
// process runs on one CPU, where a thread of the library that is still on
// its way out when the host unloads the library is most likely to be caught
// running code that is no longer there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/qmx_driver.h"
#include "platform/library.h"
#include "platform/process_stats.h"
#include "platform/sync.h"
#include "tests/host/late_reader_gate.h"
#include "tests/support/qemu_target.h"

namespace {

constexpr int kCycles = 100;
// Bounds for states that come about by themselves: generous for a loaded
// machine under Wine, and still far below the test program's time-out.
constexpr int kSettleMs = 10000;

std::string BesideThisProgram(const char* file) {
    std::string folder = plat::ExecutableDirectory();
    const char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
    return folder + separator + file;
}

std::string DriverPath() { return BesideThisProgram(plat::kDriverLibraryName); }

// The test framework starts a thread of its own for each thread that first
// uses a trace (under Windows): started before a figure is taken, it does not
// count as one of the library's.
void StartTheFrameworksThreads() { SCOPED_TRACE("before the figures"); }

// The handles that merely loading and unloading a library leaves in this
// process, after a first load that may open what the system then keeps for
// good (the window station of the user interface library, for instance).
// Natively none; a Windows library whose run-time is linked in statically
// keeps a few per load for its thread support. A session may leave none
// beyond these.
int HandlesLeftByALoad(const std::string& path) {
    for (int load = 0; load < 2; ++load) {
        plat::LoadedLibrary library;
        if (!library.Open(path)) return -1;
    }
    const int before = plat::HandleCountOfThisProcess();
    {
        plat::LoadedLibrary library;
        if (!library.Open(path)) return -1;
    }
    return plat::HandleCountOfThisProcess() - before;
}

template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
    const uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    while (!condition()) {
        if (plat::MonotonicMs() >= deadline) return false;
        plat::SleepMs(2);
    }
    return true;
}

// One load of the library, one session with one read, one unload.
void RunOneSession(const std::string& path, uint16_t port, const std::vector<uint8_t>& flash) {
    plat::LoadedLibrary library;
    ASSERT_TRUE(library.Open(path)) << library.Error();
    auto getQMX = reinterpret_cast<GetQMXFn>(library.Symbol("GetQMX"));
    ASSERT_NE(getQMX, nullptr);
    DriverDescriptor driver{};
    getQMX(&driver);
    const std::string settings = "[main]\r\ngsaddr=127.0.0.1:" + std::to_string(port) + "\r\n";
    SessionParams params{};
    params.settingsText = settings.c_str();
    ASSERT_EQ(QMX_OK, driver.openSession(&params));
    std::vector<uint8_t> bytes(flash.size(), 0xEE);
    MemoryBlock block{0, QemuTarget::kFlashBase, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr};
    EXPECT_EQ(QMX_OK, driver.readMemoryBlocks(&block));
    EXPECT_EQ(flash, bytes) << "the vector table read differs from the firmware's";
    EXPECT_EQ(QMX_OK, driver.closeSession());
    library.Close();
}

TEST(DriverUnload, HundredSessionsAgainstQemuLeaveNothingBehind) {
    ASSERT_TRUE(plat::RunThisProcessOnOneCpu());
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    std::vector<uint8_t> flash = qemu.Image();
    ASSERT_GE(flash.size(), 64u);
    flash.resize(64);
    const std::string path = DriverPath();
    ASSERT_FALSE(plat::LoadedLibrary::IsLoaded(path));
    StartTheFrameworksThreads();
    const int threadsBefore = plat::ThreadCountOfThisProcess();
    ASSERT_GT(threadsBefore, 0);
    ASSERT_GT(plat::HandleCountOfThisProcess(), 0);
    const int leftByALoad = HandlesLeftByALoad(path);
    ASSERT_GE(leftByALoad, 0);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The close ends QEMU ("k"): every session gets a fresh one.
        if (cycle > 0) {
            ASSERT_TRUE(qemu.Restart()) << qemu.error();
        }
        const int handlesBefore = plat::HandleCountOfThisProcess();
        RunOneSession(path, qemu.port(), flash);
        if (HasFatalFailure()) return;
        ASSERT_FALSE(plat::LoadedLibrary::IsLoaded(path)) << "the library stayed loaded after the host's unload";
        EXPECT_TRUE(WaitFor([&] { return plat::ThreadCountOfThisProcess() <= threadsBefore; }, kSettleMs))
            << plat::ThreadCountOfThisProcess() << " threads, " << threadsBefore << " before the first load";
        // The first session may open what the system keeps for the thread
        // from then on (the socket library's wait event, under Wine).
        if (cycle > 0) {
            // A thread's own handles may go a moment after its count does.
            EXPECT_TRUE(WaitFor([&] { return plat::HandleCountOfThisProcess() - handlesBefore <= leftByALoad; },
                                kSettleMs))
                << plat::HandleCountOfThisProcess() - handlesBefore << " handles left by the session (a load alone leaves "
                << leftByALoad << ")";
        }
    }
}

// The test's side of LateReaderGate, on the platform's events: they exist
// from the gate's construction, so the handle figures see them throughout.
class Gate {
public:
    Gate()
        : record_{this, &Gate::Hold, &Gate::Closed},
          open_(plat::Event::Create(true, false)),
          held_(plat::Event::Create(true, false)),
          closed_(plat::Event::Create(true, false)) {}
    bool ok() const { return open_ && held_ && closed_; }
    const LateReaderGate* record() const { return &record_; }

    void Open() { open_.Set(); }
    bool WaitHeld(int timeoutMs) const { return plat::WaitOne(held_, timeoutMs) == 0; }
    bool WaitClosed(int timeoutMs) const { return plat::WaitOne(closed_, timeoutMs) == 0; }
    bool closed() const { return WaitClosed(0); }

private:
    static void Hold(void* context) {
        auto* self = static_cast<Gate*>(context);
        self->held_.Set();
        plat::WaitOne(self->open_, plat::kInfinite);
    }
    static void Closed(void* context) { static_cast<Gate*>(context)->closed_.Set(); }

    const LateReaderGate record_;
    plat::Event open_;
    plat::Event held_;
    plat::Event closed_;
};

// Opens the gate when the test ends in any way, so that a reader it still
// holds goes on; the gate itself lives on for such a reader.
class OpenAtEnd {
public:
    explicit OpenAtEnd(Gate& gate) : gate_(gate) {}
    ~OpenAtEnd() { gate_.Open(); }
    OpenAtEnd(const OpenAtEnd&) = delete;
    OpenAtEnd& operator=(const OpenAtEnd&) = delete;

private:
    Gate& gate_;
};

unsigned CallClose(void* close) {
    reinterpret_cast<LateReaderCloseFn>(close)();
    return 0;
}

// Scaled down from the driver's two seconds.
constexpr int kStopTimeMs = 100;

// One session of the late-reader module that is not late, however slow the
// machine: load, open, close, unload.
void RunTimelySession(const std::string& path, Gate& gate) {
    plat::LoadedLibrary module;
    ASSERT_TRUE(module.Open(path)) << module.Error();
    auto open = reinterpret_cast<LateReaderOpenFn>(module.Symbol("LateReaderOpen"));
    auto close = reinterpret_cast<LateReaderCloseFn>(module.Symbol("LateReaderClose"));
    ASSERT_TRUE(open && close);
    ASSERT_EQ(0, open(gate.record(), kSettleMs));
    close();
    module.Close();
}

TEST(DriverUnload, LateReaderKeepsItsModuleUntilItHasEnded) {
    ASSERT_TRUE(plat::RunThisProcessOnOneCpu());
    const std::string path = BesideThisProgram(QMX_LATE_READER_MODULE);
    ASSERT_FALSE(plat::LoadedLibrary::IsLoaded(path));
    static Gate gate;
    ASSERT_TRUE(gate.ok());
    const OpenAtEnd openAtEnd(gate);
    StartTheFrameworksThreads();
    const int threadsBefore = plat::ThreadCountOfThisProcess();
    ASSERT_GT(threadsBefore, 0);
    ASSERT_GT(plat::HandleCountOfThisProcess(), 0);
    const int leftByALoad = HandlesLeftByALoad(path);
    ASSERT_GE(leftByALoad, 0);
    // The first session in a process may open what the system keeps for
    // the thread from then on (the socket library's wait event, under
    // Wine): one before the figures, through a gate of its own that is open.
    static Gate openGate;
    ASSERT_TRUE(openGate.ok());
    openGate.Open();
    RunTimelySession(path, openGate);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(plat::LoadedLibrary::IsLoaded(path));
    const int handlesBefore = plat::HandleCountOfThisProcess();
    {
        plat::LoadedLibrary module;
        ASSERT_TRUE(module.Open(path)) << module.Error();
        auto open = reinterpret_cast<LateReaderOpenFn>(module.Symbol("LateReaderOpen"));
        auto close = reinterpret_cast<LateReaderCloseFn>(module.Symbol("LateReaderClose"));
        ASSERT_TRUE(open && close);
        ASSERT_EQ(0, open(gate.record(), kStopTimeMs));
        ASSERT_TRUE(gate.WaitHeld(kSettleMs)) << "the reader never began its wait";
        // The close must leave the held reader behind after its stop time;
        // one that waited for it would never return, so it runs beside.
        const uint64_t start = plat::MonotonicMs();
        plat::Thread closer = plat::Thread::Create(&CallClose, reinterpret_cast<void*>(close), false);
        ASSERT_TRUE(closer);
        const bool inTime = plat::WaitOne(closer, 30 * kStopTimeMs) == 0;
        const uint64_t took = plat::MonotonicMs() - start;
        if (!inTime) gate.Open();  // lets a close that waits for the reader return
        EXPECT_TRUE(inTime) << "the close waited for the held reader";
        plat::WaitOne(closer, plat::kInfinite);
        closer.Close();
        EXPECT_GE(took, static_cast<uint64_t>(kStopTimeMs));
        EXPECT_FALSE(gate.closed()) << "the transport was closed under its running reader";
        module.Close();
    }
    EXPECT_TRUE(plat::LoadedLibrary::IsLoaded(path)) << "the module was unloaded under its late reader";
    // The reader now goes on in the module, destroys what it was handed and
    // ends.
    gate.Open();
    EXPECT_TRUE(gate.WaitClosed(kSettleMs)) << "the late reader did not close its transport";
    EXPECT_TRUE(WaitFor([&] { return plat::ThreadCountOfThisProcess() <= threadsBefore; }, kSettleMs))
        << "the late reader did not end";
    // The next session of the module, which the late reader does not hold up
    // any more, and its end: then nothing of either is left.
    RunTimelySession(path, gate);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(plat::LoadedLibrary::IsLoaded(path)) << "the module stayed loaded after the last unload";
    EXPECT_TRUE(WaitFor([&] { return plat::ThreadCountOfThisProcess() <= threadsBefore; }, kSettleMs))
        << plat::ThreadCountOfThisProcess() << " threads, " << threadsBefore << " before the first load";
    // A thread's own handles may go a moment after its count does (Wine).
    EXPECT_TRUE(WaitFor([&] { return plat::HandleCountOfThisProcess() - handlesBefore <= 2 * leftByALoad; }, kSettleMs))
        << plat::HandleCountOfThisProcess() - handlesBefore << " handles left by the two sessions (a load alone leaves "
        << leftByALoad << ")";
}

}  // namespace
