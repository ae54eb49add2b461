/*
 * Watches the running test from a second thread. The listener callbacks arm and disarm a deadline
 * under the mutex and wake the thread, which sleeps until that deadline or, between tests, until
 * the next change. With a limit of 0 no thread exists, and the callbacks and the destructor return
 * at once.
 */
#include "tests/support/test_deadline.h"

#include <cstdio>
#include <cstdlib>

namespace {

int LimitSeconds(int defaultSeconds) {
    const char* text = std::getenv("QMX_TEST_DEADLINE_S");
    if (!text || !*text) return defaultSeconds;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // "90" is taken; "90s", negative values and more than a day fall back to the default.
    if (*end != '\0' || value < 0 || value > 24 * 3600) return defaultSeconds;
    return static_cast<int>(value);
}

}  // namespace

TestDeadline::TestDeadline(int defaultSeconds) : limit_(LimitSeconds(defaultSeconds)) {
    if (limit_.count() > 0) watcher_ = std::thread([this] { Watch(); });
}

TestDeadline::~TestDeadline() {
    if (!watcher_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void TestDeadline::OnTestStart(const ::testing::TestInfo& test) {
    if (!watcher_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = true;
        test_ = std::string(test.test_suite_name()) + "." + test.name();
        deadline_ = std::chrono::steady_clock::now() + limit_;
    }
    changed_.notify_all();
}

void TestDeadline::OnTestEnd(const ::testing::TestInfo&) {
    if (!watcher_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = false;
    }
    changed_.notify_all();
}

void TestDeadline::Watch() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (quit_) return;
        if (!armed_) {
            changed_.wait(guard);
            continue;
        }
        if (changed_.wait_until(guard, deadline_) != std::cv_status::timeout) continue;
        // The test may have ended, or the next one moved the deadline, while the wait was getting
        // the lock back.
        if (!armed_ || std::chrono::steady_clock::now() < deadline_) continue;
        std::fprintf(stderr, "\n%s is still running after its deadline of %lld s: it hangs; ending the program\n",
                     test_.c_str(), static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::fflush(stdout);
        // Skips destructors and exit handlers, which could block on the hung test; hence the
        // flushing by hand.
        std::_Exit(124);
    }
}
