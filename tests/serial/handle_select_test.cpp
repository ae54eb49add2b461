// HandleSelect on events that a stand-in transport hands out: which
// descriptors count as ready, what a time-out leaves in the sets, and the
// EndWait that the pipe's variant runs before every return.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/sync.h"
#include "transport/handle_select.h"

namespace {

// Hands out two events the test signals; counts the calls it gets.
class EventTransport : public CSerOpsBase {
public:
    EventTransport() : CSerOpsBase("events") {}
    int Open(const void*) override { return 0; }
    void Close() override {}
    int Write(const void* data, int length) override { return WriteAll(data, length); }
    int Flush() override { return 0; }
    int FlushInput() override { return 0; }
    int ReadChunk(unsigned) override { return 0; }
    int WriteChunk(const void*, int length) override { return length; }
    void GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) override {
        ++armed;
        if (!handOut) return;
        *readEvent = &readReady;
        *exceptEvent = &exceptReady;
    }
    void EndWait() override { ++ended; }
    int Select(int, fd_set*, fd_set*, fd_set*, timeval*) override { return -1; }

    plat::Event readReady = plat::Event::Create(false, false);
    plat::Event exceptReady = plat::Event::Create(true, false);
    bool handOut = true;
    std::atomic<int> armed{0};
    int ended = 0;
};

constexpr int kFd = 3;

struct SelectCase {
    const char* name;
    bool readSignalled;
    bool exceptSignalled;
    bool inReadSet;
    bool inExceptSet;
    int result;
    bool leftInRead;
    bool leftInExcept;
};

}  // namespace

TEST(HandleSelect, ReadyDescriptorsStayInTheirSets) {
    const SelectCase cases[] = {
        {"read ready", true, false, true, true, 1, true, false},
        {"exception ready", false, true, true, true, 1, false, true},
        {"both ready", true, true, true, true, 2, true, true},
        {"only the read set", true, true, true, false, 1, true, false},
        {"only the exception set", true, true, false, true, 1, false, true},
        {"nothing ready: time-out", false, false, true, true, 0, false, false},
    };
    for (const SelectCase& c : cases) {
        for (bool endWait : {false, true}) {
            EventTransport transport;
            if (c.readSignalled) transport.readReady.Set();
            if (c.exceptSignalled) transport.exceptReady.Set();
            fd_set readSet;
            fd_set exceptSet;
            FD_ZERO(&readSet);
            FD_ZERO(&exceptSet);
            if (c.inReadSet) plat::FdSetAdd(kFd, &readSet);
            if (c.inExceptSet) plat::FdSetAdd(kFd, &exceptSet);
            timeval timeout{0, 200000};
            EXPECT_EQ(c.result, HandleSelect(transport, kFd + 1, &readSet, &exceptSet, &timeout, endWait)) << c.name;
            EXPECT_EQ(c.leftInRead, plat::FdSetHas(kFd, &readSet)) << c.name;
            EXPECT_EQ(c.leftInExcept, plat::FdSetHas(kFd, &exceptSet)) << c.name;
            // One arming per descriptor, whatever sets it is in.
            EXPECT_EQ(1, transport.armed) << c.name;
            EXPECT_EQ(endWait ? 1 : 0, transport.ended) << c.name;
        }
    }
}

TEST(HandleSelect, NoLimitWaitsForTheEvent) {
    EventTransport transport;
    fd_set readSet;
    FD_ZERO(&readSet);
    plat::FdSetAdd(kFd, &readSet);
    // The event comes once the wait has armed it: while the wait blocks, or
    // just before it begins.
    plat::Thread signaller = plat::Thread::Create(
        [](void* arg) -> unsigned {
            auto* t = static_cast<EventTransport*>(arg);
            const uint64_t deadline = plat::MonotonicMs() + 10000;
            while (t->armed.load() == 0 && plat::MonotonicMs() < deadline) plat::SleepMs(1);
            t->readReady.Set();
            return 0;
        },
        &transport, false);
    ASSERT_TRUE(signaller);
    EXPECT_EQ(1, HandleSelect(transport, kFd + 1, &readSet, nullptr, nullptr, true));
    EXPECT_TRUE(plat::FdSetHas(kFd, &readSet));
    EXPECT_EQ(1, transport.ended);
    plat::WaitOne(signaller, plat::kInfinite);
}

// A transport that hands out no events is waited for on an event that never
// comes, so the wait times out instead of reporting readiness.
TEST(HandleSelect, TransportWithoutEventsTimesOut) {
    EventTransport transport;
    transport.handOut = false;
    fd_set readSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&exceptSet);
    plat::FdSetAdd(kFd, &readSet);
    plat::FdSetAdd(kFd, &exceptSet);
    timeval timeout{0, 100000};
    EXPECT_EQ(0, HandleSelect(transport, kFd + 1, &readSet, &exceptSet, &timeout, true));
    EXPECT_FALSE(plat::FdSetHas(kFd, &readSet));
    EXPECT_EQ(1, transport.ended);
}

// Nothing to wait for: the time-out is slept, and the pipe's variant still
// ends its wait.
TEST(HandleSelect, EmptySetsSleepForTheTimeout) {
    EventTransport transport;
    fd_set readSet;
    FD_ZERO(&readSet);
    timeval timeout{0, 150000};
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(0, HandleSelect(transport, kFd + 1, &readSet, nullptr, &timeout, true));
    EXPECT_GE(plat::MonotonicMs() - start, 100u);
    EXPECT_EQ(0, transport.armed);
    EXPECT_EQ(1, transport.ended);
}
