// The built driver library loaded, used and unloaded again and again in one
// process, as a host does that opens and closes its projects: after each
// unload the library must be gone from the process, with every thread it
// started and every handle it opened. The process runs on one CPU, where a
// thread of the library that is still on its way out when the host unloads
// the library is most likely to be caught running code that is no longer
// there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/qmx_driver.h"
#include "platform/library.h"
#include "platform/process_stats.h"
#include "platform/sync.h"
#include "tests/support/qemu_target.h"

namespace {

constexpr int kCycles = 100;
// Bounds for states that come about by themselves: generous for a loaded
// machine under Wine, and still far below the test program's time-out.
constexpr int kSettleMs = 10000;

std::string DriverPath() {
    std::string folder = plat::ExecutableDirectory();
    const char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
    return folder + separator + plat::kDriverLibraryName;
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
    const int threadsBefore = plat::ThreadCountOfThisProcess();
    ASSERT_GT(threadsBefore, 0);
    int handlesAfterFirst = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The close ends QEMU ("k"): every session gets a fresh one.
        if (cycle > 0) {
            ASSERT_TRUE(qemu.Restart()) << qemu.error();
        }
        RunOneSession(path, qemu.port(), flash);
        if (HasFatalFailure()) return;
        ASSERT_FALSE(plat::LoadedLibrary::IsLoaded(path)) << "the library stayed loaded after the host's unload";
        EXPECT_TRUE(WaitFor([&] { return plat::ThreadCountOfThisProcess() <= threadsBefore; }, kSettleMs))
            << plat::ThreadCountOfThisProcess() << " threads, " << threadsBefore << " before the first load";
        // The first session may open what the system keeps for the process
        // from then on (the socket library's own handles, for instance).
        const int handles = plat::HandleCountOfThisProcess();
        ASSERT_GT(handles, 0);
        if (cycle == 0)
            handlesAfterFirst = handles;
        else
            EXPECT_LE(handles, handlesAfterFirst) << "handles left by the sessions after the first";
    }
}

}  // namespace
