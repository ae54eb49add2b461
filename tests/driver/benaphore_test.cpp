// The session lock's benaphore: a mutex whose waits time out, and a waiter
// that gives up leaves nothing behind that would let two threads in.
#include "driver/benaphore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Benaphore, TimedOutWaiterLeavesNoSignalBehind) {
    Benaphore lock;
    ASSERT_TRUE(lock.Create(0x7FFFFFFF));
    ASSERT_EQ(0, lock.Acquire(0));
    int waited = 0;
    std::thread other([&] { waited = lock.Acquire(50); });
    other.join();
    EXPECT_EQ(plat::kWaitTimeout, waited);
    lock.Release();
    // Free again, and taken only once.
    ASSERT_EQ(0, lock.Acquire(0));
    std::thread third([&] { waited = lock.Acquire(50); });
    third.join();
    EXPECT_EQ(plat::kWaitTimeout, waited);
    lock.Release();
    lock.Close();
}

TEST(Benaphore, ContendedTakesAreExclusive) {
    Benaphore lock;
    ASSERT_TRUE(lock.Create(0x7FFFFFFF));
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    long shared = 0;  // guarded by the lock alone
    int failures[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Short time-outs, so that withdrawals race with releases too.
                if (lock.Acquire(i % 3 == 0 ? 0 : 1000) != 0) {
                    ++failures[t];
                    continue;
                }
                ++shared;
                lock.Release();
            }
        });
    for (std::thread& thread : threads) thread.join();
    int failed = 0;
    for (int f : failures) failed += f;
    EXPECT_EQ(static_cast<long>(kThreads) * kRounds - failed, shared);
    // Nothing is left held or signalled.
    EXPECT_EQ(0, lock.Acquire(0));
    int waited = 0;
    std::thread last([&] { waited = lock.Acquire(20); });
    last.join();
    EXPECT_EQ(plat::kWaitTimeout, waited);
    lock.Release();
}
