// The synchronisation objects keep their Win32 meaning whatever the threads
// do around them: an auto-reset object wakes one waiter, a manual-reset event
// all of them, a semaphore exactly its count; no signal is lost between two
// threads handing work back and forth, and a deadline ends a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace {

constexpr int kLongMs = 10000;  // a deadline no passing test reaches

TEST(SyncObjects, AutoResetEventWakesOneWaiterPerSet) {
    plat::Event event = plat::Event::Create(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (plat::WaitOne(event, kLongMs) == 0) ++woken;
        });
    for (int i = 1; i <= 4; ++i) {
        event.Set();
        // The set is taken by exactly one waiter before the next goes out.
        const uint64_t deadline = plat::MonotonicMs() + kLongMs;
        while (woken.load() < i && plat::MonotonicMs() < deadline) std::this_thread::yield();
        ASSERT_EQ(woken.load(), i);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(plat::WaitOne(event, 0), plat::kWaitTimeout);
}

TEST(SyncObjects, ManualResetEventReleasesEveryWaiterUntilReset) {
    plat::Event event = plat::Event::Create(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i)
        waiters.emplace_back([&] {
            if (plat::WaitOne(event, kLongMs) == 0) ++woken;
        });
    event.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 6);
    EXPECT_EQ(plat::WaitOne(event, 0), 0);
    event.Reset();
    EXPECT_EQ(plat::WaitOne(event, 0), plat::kWaitTimeout);
}

TEST(SyncObjects, SemaphoreHandsOutItsCountAndRefusesAboveItsMaximum) {
    plat::Semaphore sem = plat::Semaphore::Create(0, 3);
    EXPECT_TRUE(sem.Release(2));
    EXPECT_FALSE(sem.Release(2));
    EXPECT_EQ(plat::WaitOne(sem, 0), 0);
    EXPECT_EQ(plat::WaitOne(sem, 0), 0);
    EXPECT_EQ(plat::WaitOne(sem, 0), plat::kWaitTimeout);
}

TEST(SyncObjects, WaitAnyTakesTheLowestReadyObjectOnly) {
    plat::Event a = plat::Event::Create(false, false);
    plat::Semaphore b = plat::Semaphore::Create(0, 1);
    a.Set();
    b.Release();
    EXPECT_EQ(plat::WaitFirstOf(a, b, 0), 0);
    EXPECT_EQ(plat::WaitFirstOf(a, b, 0), 1);
    EXPECT_EQ(plat::WaitFirstOf(a, b, 0), plat::kWaitTimeout);
    plat::Event none;
    EXPECT_EQ(plat::WaitFirstOf(a, none, 0), plat::kWaitFailed);
}

TEST(SyncObjects, ADeadlineEndsAWaitAndASignalFromAnotherThreadEndsItSooner) {
    plat::Semaphore sem = plat::Semaphore::Create(0, 1);
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(plat::WaitOne(sem, 30), plat::kWaitTimeout);
    EXPECT_GE(plat::MonotonicMs() - start, 30u);
    std::thread releaser([&] { sem.Release(); });
    EXPECT_EQ(plat::WaitOne(sem, kLongMs), 0);
    releaser.join();
}

// Two threads hand a token back and forth through two semaphores, while a
// third signals an unrelated event all along and time-outs cross the hand-
// offs: a lost wake-up stalls the exchange until its deadline.
TEST(SyncObjects, PingPongLosesNoWakeUp) {
    plat::Semaphore ping = plat::Semaphore::Create(0, 1);
    plat::Semaphore pong = plat::Semaphore::Create(0, 1);
    plat::Event noise = plat::Event::Create(false, false);
    std::atomic<bool> stop{false};
    std::thread noisy([&] {
        while (!stop.load()) {
            noise.Set();
            plat::WaitOne(noise, 1);
        }
    });
    constexpr int kRounds = 20000;
    std::atomic<int> stalls{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Woken for the noise: the token is still to come.
            for (;;) {
                const int woke = plat::WaitFirstOf(ping, noise, kLongMs);
                if (woke == 0) break;
                if (woke != 1) ++stalls;
            }
            pong.Release();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping.Release();
        if (plat::WaitOne(pong, kLongMs) != 0) ++stalls;
    }
    stop = true;
    other.join();
    noisy.join();
    EXPECT_EQ(stalls.load(), 0);
}

unsigned EndAfterASet(void* arg) {
    plat::WaitOne(*static_cast<plat::Event*>(arg), kLongMs);
    return 7;
}

TEST(SyncObjects, AThreadHandleIsSignalledWhenItsFunctionReturns) {
    plat::Event go = plat::Event::Create(false, false);
    plat::Thread thread = plat::Thread::Create(EndAfterASet, &go, false);
    ASSERT_TRUE(thread);
    EXPECT_EQ(plat::WaitOne(thread, 0), plat::kWaitTimeout);
    go.Set();
    EXPECT_EQ(plat::WaitOne(thread, kLongMs), 0);
    EXPECT_EQ(plat::WaitOne(thread, 0), 0);  // an ended thread stays signalled
}

}  // namespace
