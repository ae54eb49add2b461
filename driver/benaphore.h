// The session lock's mutex: a count in user space, and a kernel semaphore
// that only a thread finding the lock held waits on (a "benaphore"). An
// uncontended take and release cost no kernel call, which under Wine is a
// round trip to the Wine server each.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"

class Benaphore {
public:
    // Makes the kernel semaphore (count 0) with the lock free; false when
    // it could not be made.
    bool Create(long maximumWaiters) {
        count_.store(1);
        waiters_ = plat::Semaphore::Create(0, maximumWaiters);
        return static_cast<bool>(waiters_);
    }
    void Close() { waiters_.Close(); }
    explicit operator bool() const { return static_cast<bool>(waiters_); }

    // 0 when the lock was taken, else plat::kWaitTimeout (or kWaitFailed)
    // after waiting timeoutMs at most.
    int Acquire(int timeoutMs) {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) > 0) return 0;
        const int waited = plat::WaitOne(waiters_, timeoutMs);
        if (waited == 0) return 0;
        // The waiter withdraws, unless a release has counted it already and
        // signals the semaphore for it: then the lock is its own to take
        // (the signal is at most one release away).
        int32_t count = count_.load(std::memory_order_acquire);
        while (count < 0)
            if (count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return waited;
        return plat::WaitOne(waiters_, plat::kInfinite) == 0 ? 0 : plat::kWaitFailed;
    }

    void Release() {
        if (count_.fetch_add(1, std::memory_order_acq_rel) < 0) waiters_.Release();
    }

private:
    // 1 - (holders + waiters): 1 free, 0 held, below 0 held with waiters.
    std::atomic<int32_t> count_{1};
    plat::Semaphore waiters_;
};
