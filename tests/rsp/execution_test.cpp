// Running, stepping and halting on a real loopback connection: the "vCont?"
// probe and the requests it selects, stop replies, and Halt from another
// thread while a run waits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"

namespace {

const char kNoPacketSize[] = "swbreak+";
const char kAllActions[] = "vCont;c;C;s;S";

RdpRunRequest DriverRequest(int32_t signal = 0) {
    return RdpRunRequest{RDP_NO_THREAD, RDP_ALL_THREADS, signal, 0, 1234, 1234};
}

// Waits (bounded) until the flag is set.
bool WaitFor(const std::atomic<bool>& flag, int timeoutMs = 10000) {
    const uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    while (!flag && plat::MonotonicMs() < deadline) plat::SleepMs(5);
    return flag;
}

// A run on its own thread whose end is awaited with a deadline: when it
// does not end in time the connection is closed under it, which ends it.
class BackgroundRun {
public:
    BackgroundRun(ProtocolClient& client, RdpRunRequest* request)
        : client_(client), thread_([this, request] {
              result_ = client_->Execute(request);
              done_ = true;
          }) {}
    ~BackgroundRun() { Join(0); }
    // The run's result, or -1 when it had to be broken off.
    int Join(int timeoutMs) {
        if (thread_.joinable()) {
            if (!WaitFor(done_, timeoutMs)) {
                broken_ = true;
                client_.CloseTransportNow();
            }
            thread_.join();
        }
        return broken_ ? -1 : result_.load();
    }

private:
    ProtocolClient& client_;
    std::atomic<int> result_{-1};
    std::atomic<bool> done_{false};
    bool broken_ = false;
    std::thread thread_;
};

}  // namespace

TEST(Execution, VContRequestsAfterOneProbe) {
    struct Case {
        RdpRunRequest request;
        bool step;
        const char* sent;
    } cases[] = {
        {DriverRequest(), false, "vCont;c"},
        {DriverRequest(), true, "vCont;s"},
        {DriverRequest(5), false, "vCont;C05"},
        {DriverRequest(5), true, "vCont;S05"},
        {RdpRunRequest{3, RDP_ALL_THREADS, 0, 0, 0, 0}, true, "vCont;s:3;c"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.sent);
        OrderedServer server({kNoPacketSize, kAllActions, "S05", "S05"});
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());
        EXPECT_EQ(0, c.step ? client->Step(&c.request) : client->Execute(&c.request));
        EXPECT_EQ(0, c.step ? client->Step(&c.request) : client->Execute(&c.request));
        Finish(client, server.server());
        const std::vector<std::string> expected = {kQSupported, "?", "vCont?", c.sent, c.sent};
        EXPECT_EQ(expected, server.Requests());
        EXPECT_EQ(SUPPORT_YES, client->Support(PACKET_VCONT));
    }
}

TEST(Execution, ProbeReplySelectsTheRequests) {
    struct Case {
        const char* probeReply;
        int32_t support;
        std::vector<std::string> sent;
    } cases[] = {
        {"vCont;c;s", SUPPORT_NO, {"Hc0", "c"}},
        {"", SUPPORT_NO, {"Hc0", "c"}},
        {"OK", SUPPORT_YES, {"vCont;c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probeReply);
        std::vector<std::string> replies = {kNoPacketSize, c.probeReply};
        if (c.support == SUPPORT_NO) replies.push_back("OK");
        replies.push_back("S05");
        OrderedServer server(replies);
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());
        RdpRunRequest request = DriverRequest();
        EXPECT_EQ(0, client->Execute(&request));
        Finish(client, server.server());
        std::vector<std::string> expected = {kQSupported, "?", "vCont?"};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(expected, server.Requests());
        EXPECT_EQ(c.support, client->Support(PACKET_VCONT));
    }
}

TEST(Execution, LegacyRequestsCarryThreadAndSignal) {
    OrderedServer server({kNoPacketSize, "", "OK", "S05", "OK", "S05"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest step{3, 7, 0x10b, 0, 0, 0};
    EXPECT_EQ(0, client->Step(&step));
    RdpRunRequest run{3, -2, 0, 0, 0, 0};
    EXPECT_EQ(0, client->Execute(&run));
    Finish(client, server.server());
    const std::vector<std::string> expected = {kQSupported, "?", "vCont?", "Hc7", "S0b", "Hc-2", "c"};
    EXPECT_EQ(expected, server.Requests());
}

TEST(Execution, StopReplies) {
    struct Case {
        const char* reply;
        int result;
        int32_t endedAfterRun;
        int32_t endedAfterStep;
        int32_t thread;
        int32_t signal;
    } cases[] = {
        {"S05", 0, 0, 0, -1, 5},
        {"T05thread:1f;", 0, 0, 0, 31, 5},
        {"T0505:00000000;0d:00100020;thread:2;", 0, 0, 0, 2, 5},
        {"W00", 0, 1, 1, -1, 0},
        {"X09", 0, 0, 1, -1, 0},
        {"T0505:00000000", 0, 1, 1, -1, 0},  // reported as malformed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        for (bool step : {false, true}) {
            ListWinCapture output;
            OrderedServer server({kNoPacketSize, kAllActions, c.reply});
            ProtocolClient client(server.port(), true);
            ASSERT_EQ(0, client.openResult());
            ProtocolTestSeam::SetRegisterImageStale(client.protocol(), false);
            RdpRunRequest request = DriverRequest();
            EXPECT_EQ(c.result, step ? client->Step(&request) : client->Execute(&request));
            EXPECT_EQ(step ? c.endedAfterStep : c.endedAfterRun, request.ended);
            EXPECT_EQ(c.thread, request.stopThread);
            EXPECT_EQ(c.signal, request.stopSignal);
            EXPECT_TRUE(client->RegisterImageStale());
            EXPECT_EQ(std::string(c.reply) == "T0505:00000000", output.Contains("RemoteWait format wrong"));
        }
    }
}

TEST(Execution, ConsoleOutputAndErrorsBeforeTheStop) {
    ListWinCapture output;
    RspScriptServer server([](RspPeer& peer) {
        ServeOpen(peer, kNoPacketSize);
        peer.Exchange("vCont?", kAllActions);
        if (peer.NextPacket() != "vCont;c") return;
        peer.Reply("O48656c6c6f0a");
        peer.Reply("E01");
        peer.Reply("");
        peer.Reply("O0a");
        peer.Reply("T05thread:01;");
        peer.ReadByte(3000);
    });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest request = DriverRequest();
    EXPECT_EQ(0, client->Execute(&request));
    EXPECT_EQ(1, request.stopThread);
    EXPECT_EQ(5, request.stopSignal);
    EXPECT_EQ(0, request.ended);
    EXPECT_EQ(1u, output.Count("RemoteWait get E01"));
    // The server's console output reaches the output window as lines.
    EXPECT_EQ(1u, output.Count("Hello\n"));
}

TEST(Execution, LostConnectionWhileWaiting) {
    RspScriptServer server([](RspPeer& peer) {
        ServeOpen(peer, kNoPacketSize);
        peer.Exchange("vCont?", kAllActions);
        peer.NextPacket();
    });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest request = DriverRequest();
    EXPECT_EQ(1, client->Execute(&request));
    EXPECT_EQ(1, request.ended);
    EXPECT_EQ(-1, request.stopThread);
    EXPECT_EQ(0, request.stopSignal);
    // A failed wait is no end of the program.
    EXPECT_FALSE(client->ProgramEnded());
}

// The interrupt byte arrives outside any frame while the run waits; the
// server stops the target and sends the stop reply.
TEST(Halt, AnsweredInterruptEndsTheRun) {
    std::atomic<bool> running{false};
    RspScriptServer server([&running](RspPeer& peer) {
        ServeOpen(peer, kNoPacketSize);
        peer.Exchange("vCont?", kAllActions);
        if (peer.NextPacket() != "vCont;c") return;
        running = true;
        int c;
        while ((c = peer.ReadByte(10000)) >= 0 && c != 0x03) {
        }
        if (c == 0x03) peer.Reply("T02thread:01;");
        peer.ReadByte(3000);
    });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest request = DriverRequest();
    int result = -1;
    std::thread run([&] { result = client->Execute(&request); });
    ASSERT_TRUE(WaitFor(running));
    EXPECT_EQ(0, client->Halt());
    run.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(2, request.stopSignal);
    EXPECT_EQ(1, request.stopThread);
    EXPECT_EQ(0, request.ended);
    // Once a run has finished, Halt does not wait.
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(0, client->Halt());
    EXPECT_LT(plat::MonotonicMs() - start, 900u);
}

// A server that ignores the interrupt: after one reply time-out Halt breaks the
// blocked read and the run fails.
TEST(Halt, SilentServerFailsTheRunAfterOneReplyTimeOut) {
    std::atomic<bool> running{false};
    std::atomic<bool> interrupted{false};
    RspScriptServer server([&](RspPeer& peer) {
        ServeOpen(peer, kNoPacketSize);
        peer.Exchange("vCont?", kAllActions);
        if (peer.NextPacket() != "vCont;c") return;
        running = true;
        int c;
        while ((c = peer.ReadByte(15000)) >= 0)
            if (c == 0x03) interrupted = true;
    });
    ProtocolClient client(server.port(), true, kTestReplyTimeoutMs);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest request = DriverRequest();
    int result = -1;
    uint64_t runEnded = 0;
    std::thread run([&] {
        result = client->Execute(&request);
        runEnded = plat::MonotonicMs();
    });
    ASSERT_TRUE(WaitFor(running));
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(0, client->Halt());
    const uint64_t halted = plat::MonotonicMs();
    run.join();
    EXPECT_EQ(1, result);
    EXPECT_EQ(1, request.ended);
    EXPECT_EQ(-1, request.stopThread);
    EXPECT_GE(halted - start, static_cast<uint64_t>(kTestReplyTimeoutMs * 9 / 10));
    EXPECT_LT(runEnded - start, static_cast<uint64_t>(10 * kTestReplyTimeoutMs));
    client.CloseTransportNow();
    server.Join();
    EXPECT_TRUE(interrupted);
}

// Outside a run, with no resume request waiting for its stop, there is
// nothing to interrupt: Halt writes nothing and returns at once, and the
// next run is untouched.
TEST(Halt, OutsideARunWritesNothing) {
    OrderedServer server({kNoPacketSize, kAllActions, "S05"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(0, client->Halt());
    EXPECT_LT(plat::MonotonicMs() - start, 500u);
    RdpRunRequest request = DriverRequest();
    EXPECT_EQ(0, client->Execute(&request));
    EXPECT_EQ(5, request.stopSignal);
    EXPECT_FALSE(client->ResumeHeldBack());
    Finish(client, server.server());
    EXPECT_EQ(std::string::npos, server.server().Received().find('\x03'));
}

// Within a run (BeginRun .. EndRun) a halt that comes before the resume
// request is remembered: the request is not sent and the run returns as
// halted. It lasts for one resume only, and EndRun forgets it.
TEST(Halt, BeforeTheResumeHoldsItBack) {
    OrderedServer server({kNoPacketSize, kAllActions, "S05", "S05"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    client->BeginRun();
    EXPECT_EQ(0, client->Halt());
    RdpRunRequest request = DriverRequest();
    EXPECT_EQ(0, client->Execute(&request));
    EXPECT_TRUE(client->ResumeHeldBack());
    EXPECT_EQ(0, client->Execute(&request));
    EXPECT_FALSE(client->ResumeHeldBack());
    EXPECT_EQ(0, client->Halt());
    client->EndRun();
    EXPECT_EQ(0, client->Step(&request));
    EXPECT_FALSE(client->ResumeHeldBack());
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "vCont?", "vCont;c", "vCont;s"}), server.Requests());
}

// A halt while the server has not yet acknowledged the resume request: its
// interrupt byte follows the whole request on the wire (never inside it),
// and the server's stop ends the run promptly with success.
TEST(Halt, BeforeTheAcknowledgementEndsTheRun) {
    std::atomic<bool> requestSeen{false};
    RspScriptServer server([&](RspPeer& peer) {
        ServeOpen(peer, kNoPacketSize);
        peer.Exchange("vCont?", kAllActions);
        if (peer.NextPacket(false) != "vCont;c") return;
        requestSeen = true;
        // Late, but within the acknowledgement wait.
        plat::SleepMs(kDriverReplyTimeoutMs * 2 / 5);
        peer.SendRaw("+");
        int c;
        while ((c = peer.ReadByte(5000)) >= 0 && c != 0x03) {
        }
        if (c == 0x03) peer.Reply("T02thread:01;");
        peer.ReadByte(3000);
    });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    client->BeginRun();
    RdpRunRequest request = DriverRequest();
    BackgroundRun run(client, &request);
    ASSERT_TRUE(WaitFor(requestSeen));
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(0, client->Halt());
    EXPECT_EQ(0, run.Join(5000));
    EXPECT_LT(plat::MonotonicMs() - start, 2000u);
    EXPECT_EQ(2, request.stopSignal);
    client->EndRun();
    const std::string wire = server.Received();
    const size_t frame = wire.find("$vCont;c#");
    ASSERT_NE(std::string::npos, frame);
    EXPECT_EQ(frame + 11, wire.find('\x03'));
}

namespace {

// Runs until the server has taken `transmissions` copies of the resume
// request without acknowledging the last (it refuses each before with '-'
// and ignores an interrupt while stopped, as QEMU does), then halts: the run
// ends within the halt's wait as halted, with success, and no further copy
// is sent, so the target is never set going after the halt.
void HaltWhileTheResumeIsUnacknowledged(int transmissions) {
    std::atomic<int> seen{0};
    RspScriptServer server([&](RspPeer& peer) {
        ServeOpen(peer, kNoPacketSize);
        peer.Exchange("vCont?", kAllActions);
        for (int i = 0; i < transmissions; ++i) {
            if (peer.NextPacket(false, 5000) != "vCont;c") return;
            if (i + 1 < transmissions) peer.SendRaw("-");
            ++seen;
        }
        while (peer.ReadByte(4000) >= 0) {
        }
    });
    // The resume's acknowledgement is awaited for T: the halt lands in that
    // wait.
    ProtocolClient client(server.port(), true, RSP_DEFAULT_REPLY_TIMEOUT_MS);
    ASSERT_EQ(0, client.openResult());
    client->BeginRun();
    RdpRunRequest request = DriverRequest();
    BackgroundRun run(client, &request);
    const uint64_t deadline = plat::MonotonicMs() + 10000;
    while (seen < transmissions && plat::MonotonicMs() < deadline) plat::SleepMs(5);
    ASSERT_EQ(transmissions, seen.load());
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(0, client->Halt());
    EXPECT_EQ(0, run.Join(5000));
    EXPECT_LT(plat::MonotonicMs() - start, 2000u);
    EXPECT_TRUE(client->ResumeHeldBack());
    client->EndRun();
    client.CloseTransportNow();
    server.Join();
    const std::string wire = server.Received();
    int sent = 0;
    for (size_t at = wire.find("$vCont;c#"); at != std::string::npos; at = wire.find("$vCont;c#", at + 1))
        ++sent;
    EXPECT_EQ(transmissions, sent);
}

}  // namespace

// The halt lands in the wait for the first transmission's acknowledgement,
// or for the second one's after the server refused the first.
TEST(Halt, WhileTheResumeIsUnacknowledgedStopsItsRepeats) {
    for (int transmissions : {1, 2}) {
        SCOPED_TRACE(transmissions);
        HaltWhileTheResumeIsUnacknowledged(transmissions);
    }
}

// "W" and "X", with and without the process, end the program: the protocol
// client keeps how, for the session to refuse what would resume it. A stop,
// a malformed stop reply or a wait that failed is no end; a new Open starts
// afresh.
TEST(Execution, ProgramEndIsKept) {
    struct Case {
        const char* reply;
        bool ended;
        int kind;
        uint32_t code;
        int32_t process;
    } cases[] = {
        {"W07", true, STOP_EXITED, 7, -1},
        {"W00;process:5f", true, STOP_EXITED, 0, 0x5f},
        {"X09", true, STOP_TERMINATED, 9, -1},
        {"X0b;process:5f", true, STOP_TERMINATED, 11, 0x5f},
        {"T05thread:61;", false, 0, 0, 0},
        {"T0505:00000000", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (const bool step : {false, true}) {
            SCOPED_TRACE(std::string(c.reply) + (step ? " after a step" : " after a run"));
            OrderedServer server({kNoPacketSize, kAllActions, c.reply, kNoPacketSize});
            ProtocolClient client(server.port(), true);
            ASSERT_EQ(0, client.openResult());
            RdpRunRequest request = DriverRequest();
            EXPECT_EQ(0, step ? client->Step(&request) : client->Execute(&request));
            EXPECT_EQ(c.ended, client->ProgramEnded());
            if (c.ended) {
                EXPECT_EQ(c.kind, client->ProgramEnd().kind);
                EXPECT_EQ(c.code, client->ProgramEnd().code);
                EXPECT_EQ(c.process, client->ProgramEnd().process);
            }
            EXPECT_EQ(0, client->Open(0));
            EXPECT_FALSE(client->ProgramEnded());
            Finish(client, server.server());
        }
    }
}

// The thread of the last stop in the requests the session builds from it:
// a step of that thread with the others going on, and on servers without
// "vCont" the same thread selected with "Hc" before the "s".
TEST(Execution, StepOfTheThreadThatStopped) {
    OrderedServer server({kNoPacketSize, "", "OK", "T05thread:61;", "OK", "S05"});
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpRunRequest run = DriverRequest();
    ASSERT_EQ(0, client->Execute(&run));
    EXPECT_EQ(0x61, client->StopThread());
    RdpRunRequest step{client->StopThread(), RDP_ALL_THREADS, 0, 0, -1, 0};
    ASSERT_EQ(0, client->Step(&step));
    // "S05" names no thread: the one before stays.
    EXPECT_EQ(0x61, client->StopThread());
    Finish(client, server.server());
    EXPECT_EQ((std::vector<std::string>{kQSupported, "?", "vCont?", "Hc0", "c", "Hc61", "s"}), server.Requests());
}
