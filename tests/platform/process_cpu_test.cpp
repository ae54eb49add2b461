// The process's CPU clock behind qmxhost's "time": it counts the work of
// every thread, in steps fine enough to time one driver operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/process_stats.h"

namespace {

using std::chrono::steady_clock;

TEST(ProcessCpuClock, CountsAnotherThreadsWorkInFineSteps) {
    std::atomic<bool> stop{false};
    std::thread worker([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    // This thread mostly sleeps: what the clock gains is the worker's. A
    // clock that counts in scheduler ticks (10 ms on Linux, as Wine's
    // GetProcessTimes does) never moves by less than a tick.
    constexpr uint64_t kWantUs = 50000;
    const uint64_t start = plat::CpuUsOfThisProcess();
    uint64_t last = start;
    uint64_t finest = UINT64_MAX;
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (last - start < kWantUs && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t now = plat::CpuUsOfThisProcess();
        if (now > last) finest = std::min(finest, now - last);
        last = now;
    }
    stop = true;
    worker.join();
    EXPECT_GE(last - start, kWantUs) << "the worker thread's CPU time was not counted within 5 s";
    EXPECT_LT(finest, 5000u) << "the clock never moved by less than " << finest << " us";
}

}  // namespace
