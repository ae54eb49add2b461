// The message channel: the replaceable sink, and an output window that does
// not take its message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/output.h"
#include "platform/window.h"
#include "tests/support/listwin.h"

namespace {

struct Received {
    std::vector<std::string> texts;
    std::vector<uint32_t> sizes;
};

// The context is the Received handed to ScopedOutputSink. The text is copied up to its terminating
// null, so nothing here keeps the caller's pointer.
void Record(void* context, const char* text, uint32_t size) {
    auto* received = static_cast<Received*>(context);
    received->texts.emplace_back(text);
    received->sizes.push_back(size);
}

TEST(OutputSink, TakesTheTextsInsteadOfTheWindowUntilItEnds) {
    // Open during the whole test, so a message that slipped past a sink would show up in the last
    // check.
    ListWinCapture window;
    Received outer, inner;
    {
        ScopedOutputSink first(&Record, &outer);
        OutputMessage("a%sb\n", "x");
        {
            ScopedOutputSink second(&Record, &inner);
            OutputMessage("%d", 42);
        }
        // The inner sink has ended, so this text must reach the outer one again, not the window.
        OutputMessage("c");
    }
    OutputMessage("to the window");
    EXPECT_EQ(outer.texts, (std::vector<std::string>{"axb\n", "c"}));
    // The sizes count the terminating null: "axb\n" is 4 characters and gives 5, "c" gives 2.
    EXPECT_EQ(outer.sizes, (std::vector<uint32_t>{5, 2}));
    EXPECT_EQ(inner.texts, (std::vector<std::string>{"42"}));
    EXPECT_EQ(window.Messages(), (std::vector<std::string>{"to the window"}));
}

TEST(OutputSink, GetsALongTextCutToTheBuffer) {
    Received received;
    ScopedOutputSink sink(&Record, &received);
    const std::string text(OUTPUT_MESSAGE_BUFFER + 100, 'x');
    OutputMessage("%s", text.c_str());
    ASSERT_EQ(received.texts.size(), 1u);
    EXPECT_EQ(received.texts[0], std::string(OUTPUT_MESSAGE_BUFFER - 1, 'x'));
    // One less than the buffer in characters, plus the null, makes exactly the buffer size.
    EXPECT_EQ(received.sizes[0], OUTPUT_MESSAGE_BUFFER);
}

// A window whose thread is stuck in a message: the next message is dropped
// after the time-out and the caller goes on.
TEST(OutputWindow, ThatDoesNotTakeTheMessageLosesItAndTheCallerGoesOn) {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, release = false;
    std::vector<std::string> delivered;
    plat::HostWindow::Callbacks callbacks;
    callbacks.onCopyData = [&](uintptr_t, const void* data, uint32_t) {
        std::unique_lock<std::mutex> guard(lock);
        delivered.emplace_back(static_cast<const char*>(data));
        inside = true;
        changed.notify_all();
        // The wait gives up the lock, so the test can see inside and set release. Its 20 seconds
        // outlast the 8 allowed to the second call, which therefore cannot succeed just because
        // the window came free.
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return release; });
    };
    auto window = plat::HostWindow::Create("ListWin", std::move(callbacks));
    ASSERT_TRUE(window);

    std::thread first([] { OutputMessage("first"); });
    {
        std::unique_lock<std::mutex> guard(lock);
        // The second message may go out only once the first occupies the window's thread;
        // otherwise either could be the one delivered.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return inside; }));
    }
    std::atomic<bool> returned{false};
    std::thread second([&] {
        OutputMessage("second");
        returned = true;
    });
    // Bounded well above the time-out: the call must come back on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!returned && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken before the release, since afterwards the second call could return merely because the
    // window answers again.
    const bool secondReturned = returned;
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    first.join();
    second.join();
    EXPECT_TRUE(secondReturned);
    // The callback writes to delivered, so the window goes before the list is read without the
    // lock.
    window.reset();
    EXPECT_EQ(delivered, (std::vector<std::string>{"first"}));
}

}  // namespace
