// Every test of a program has a deadline of its own: a test still running
// when it passes is reported by name and the program ends at once, so that a
// hang fails in seconds wherever the program runs (under ctest or by hand)
// instead of blocking until an outer time-out kills it without a word.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class TestDeadline : public ::testing::EmptyTestEventListener {
public:
    // The limit in seconds comes from QMX_TEST_DEADLINE_S when it is set
    // (0 turns the watch off), otherwise defaultSeconds.
    explicit TestDeadline(int defaultSeconds);
    ~TestDeadline() override;
    TestDeadline(const TestDeadline&) = delete;
    TestDeadline& operator=(const TestDeadline&) = delete;

    void OnTestStart(const ::testing::TestInfo& test) override;
    void OnTestEnd(const ::testing::TestInfo& test) override;

private:
    void Watch();

    std::chrono::seconds limit_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool quit_ = false;
    std::string test_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread watcher_;
};
