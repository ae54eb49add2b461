// The session's own GDB server through whole sessions, with stand-in servers
// (the real server's window title, relaying to a simulated target): started
// and waited for until it listens, found when it runs, closed within its
// bound, and never another debugger's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "driver/operations.h"
#include "driver/session.h"
#include "driver/session_state.h"
#include "rsp/gdb_protocol.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "tests/support/fake_target.h"
#include "tests/support/listwin.h"
#include "tests/support/qemu_target.h"
#include "tests/tools/standin_files.h"
#include "tools/gdb_server.h"
#include "tools/session_server.h"

namespace {

namespace fs = std::filesystem;

const char* const kServerTitle = "SEGGER J-Link GDB Server V7.94e - Terminal output";


bool Accepts(uint16_t port) { return ProbeServerAddress("127.0.0.1", port, 2000) == AddressProbe::kAccepted; }

// Whether this system tells which process listens on an address: not under
// Wine, whose socket tables carry no owners.
bool SystemTellsListeners() {
    uint16_t port = 0;
    const plat::SocketFd s = plat::SocketListenLoopback(0, &port);
    const bool tells = GdbServerListenerAt("127.0.0.1", port) == plat::CurrentProcessId();
    plat::SocketClose(s);
    return tells;
}

int32_t Open(const std::string& text) {
    SessionParams params{};
    params.settingsText = text.c_str();
    return OpenSession(&params);
}

std::string Settings(uint16_t port, const std::string& gspath, const std::string& extra = "") {
    return "[main]\r\ngsaddr=127.0.0.1:" + std::to_string(port) + "\r\ngspath=" + gspath + "\r\niftype=SWD\r\n" + extra;
}

// The first message that holds every one of the texts, or empty.
std::string MessageWith(const ListWinCapture& listWin, const std::vector<std::string>& texts) {
    for (const std::string& m : listWin.Messages()) {
        bool all = true;
        for (const std::string& t : texts) all = all && m.find(t) != std::string::npos;
        if (all) return m;
    }
    return std::string();
}

std::string AllMessages(const ListWinCapture& listWin) {
    std::string all;
    for (const std::string& m : listWin.Messages()) all += "  " + m + "\n";
    return all;
}

// A stand-in server in a folder of its own, listening on its port and
// relaying to a target.
class StandIn {
public:
    StandIn(const fs::path& folder, uint16_t port, uint16_t relayTo, const std::string& options = "")
        : folder_(folder), port_(port) {
        program_ = PlaceStandIn(QMX_GDB_STANDIN, folder / ("JLinkGDBServer" QMX_EXE_SUFFIX));
        options_ = " -port " + std::to_string(port) + " -relay 127.0.0.1:" + std::to_string(relayTo) + options;
    }
    ~StandIn() { Stop(); }

    // What the settings' gspath holds to start it.
    std::string GsPath() const { return program_ + options_; }
    uint16_t port() const { return port_; }

    // Started by the test itself: a server of another debugger, or one the
    // user started, as far as the driver can tell.
    bool StartAsUsers() {
        user_ = plat::StartProcess(("\"" + program_ + "\"" + options_ + " -if SWD").c_str());
        return user_ && WaitListening();
    }
    const plat::Process& users() const { return user_; }

    bool WaitListening() const { return WaitForFile(folder_ / "listening.txt", kProcessWaitMs); }
    // When it began to listen, on the machine's monotonic clock.
    uint64_t ListeningSince() const {
        const std::string text = ReadBytes(folder_ / "listening.txt");
        const size_t blank = text.find(' ');
        return blank == std::string::npos ? 0 : std::strtoull(text.c_str() + blank + 1, nullptr, 10);
    }
    bool Started() const { return fs::exists(folder_ / "cmdline.txt"); }
    std::vector<std::string> CommandLine() const { return RecordedCommandLine(folder_); }
    // How it ended by itself: "closed" (window or SIGTERM), "stopped"; empty
    // while it runs or when it was ended.
    std::string EndedBy(unsigned waitMs) const {
        WaitForFile(folder_ / "ended.txt", waitMs);
        return ReadBytes(folder_ / "ended.txt");
    }

    void Stop() {
        if (user_ && !user_.Ended()) {
            user_.Terminate();
            plat::WaitOne(user_.handle(), static_cast<int>(kProcessWaitMs));
        }
        if (Started() && !fs::exists(folder_ / "ended.txt") && Accepts(port_)) {
            WriteBytes(folder_ / "stop.txt", "");
            WaitForFile(folder_ / "ended.txt", kProcessWaitMs);
        }
    }

private:
    fs::path folder_;
    uint16_t port_;
    std::string program_;
    std::string options_;
    plat::Process user_;
};

class SessionServerTest : public ::testing::Test {
protected:
    void SetUp() override { TheSessionServer().SetTimings(SessionServerTimings()); }
    void TearDown() override {
        CloseSession();
        TheSessionServer().SetTimings(SessionServerTimings());
    }

    ScratchFolder folder;
};

TEST_F(SessionServerTest, AStartedServerIsReachedAsSoonAsItListens) {
    const struct {
        const char* name;
        unsigned listenAfterMs;
    } cases[] = {{"listening at once", 0}, {"listening after 4.5 s", 4500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTarget target;
        StandIn server(folder.path() / c.name, UnusedPort(), target.port(),
                       " -listen-after " + std::to_string(c.listenAfterMs));
        const uint64_t start = plat::MonotonicMs();
        ASSERT_EQ(0, Open(Settings(server.port(), server.GsPath())));
        const uint64_t opened = plat::MonotonicMs();
        EXPECT_TRUE(target.Received(RSP_SUPPORTED_REQUEST)) << "through the stand-in's relay";
        ASSERT_TRUE(server.WaitListening());
        // The wait ends with the first connection, not after a fixed time.
        EXPECT_GE(opened - start, c.listenAfterMs);
        EXPECT_LT(opened - server.ListeningSince(), 1000u);
        std::printf("[ measured ] %s: open took %llu ms, %llu ms after the server listened\n", c.name,
                    static_cast<unsigned long long>(opened - start),
                    static_cast<unsigned long long>(opened - server.ListeningSince()));
        EXPECT_EQ(server.CommandLine().back(), "SWD");
        EXPECT_EQ(0, CloseSession());
        EXPECT_EQ(server.EndedBy(kProcessWaitMs), "closed\n");
        EXPECT_FALSE(Accepts(server.port()));
    }
}

TEST_F(SessionServerTest, AServerThatEndsFirstEndsTheWaitAtOnce) {
    FakeTarget target;
    StandIn server(folder.path() / "ends", UnusedPort(), target.port(), " -exit 7");
    ListWinCapture listWin;
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(276, Open(Settings(server.port(), server.GsPath())));
    EXPECT_LT(plat::MonotonicMs() - start, 8000u) << "well before the 10 s deadline";
    EXPECT_TRUE(server.Started());
    EXPECT_NE(MessageWith(listWin, {"exit code 7", "127.0.0.1:" + std::to_string(server.port())}), "")
        << AllMessages(listWin);
    EXPECT_EQ(0, target.connections());
}

TEST_F(SessionServerTest, AServerThatNeverListensIsGivenUpAtTheDeadline) {
    SessionServerTimings timings;
    timings.startDeadlineMs = 1500;
    TheSessionServer().SetTimings(timings);
    FakeTarget target;
    StandIn server(folder.path() / "silent", UnusedPort(), target.port(), " -listen-after 600000");
    ListWinCapture listWin;
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(276, Open(Settings(server.port(), server.GsPath())));
    const uint64_t took = plat::MonotonicMs() - start;
    EXPECT_GE(took, timings.startDeadlineMs);
    EXPECT_LT(took, timings.startDeadlineMs + 5000u);
    EXPECT_NE(MessageWith(listWin, {"127.0.0.1:" + std::to_string(server.port()), "no connection"}), "")
        << AllMessages(listWin);
    // Started by the driver: the close ends it.
    EXPECT_EQ(0, CloseSession());
    EXPECT_EQ(server.EndedBy(kProcessWaitMs), "closed\n");
}

TEST_F(SessionServerTest, ProgramsThatCannotStartAreNamed) {
    const std::string missing = DriverText(folder.path() / "J Link" / ("JLinkGDBServer" QMX_EXE_SUFFIX));
    const std::string tooLong = DriverText(folder.path() / std::string(40000, 'x'));
    const struct {
        const char* name;
        std::string gspath;
        std::vector<std::string> texts;
    } cases[] = {
        {"missing program", missing, {"not found", missing}},
        {"too long", tooLong, {"GDB server", "gspath"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListWinCapture listWin;
        EXPECT_EQ(276, Open(Settings(UnusedPort(), c.gspath)));
        EXPECT_NE(MessageWith(listWin, c.texts), "") << AllMessages(listWin);
        CloseSession();
    }
}

TEST_F(SessionServerTest, TwoServersOnTwoPortsEachSessionTouchesOnlyItsOwn) {
    FakeTarget targetA, targetB;
    StandIn mine(folder.path() / "a", UnusedPort(), targetA.port());
    StandIn others(folder.path() / "b", UnusedPort(), targetB.port());
    ASSERT_TRUE(others.StartAsUsers());
    // Where a start for the second session would come from: it must not.
    StandIn spare(folder.path() / "c", others.port(), targetB.port());

    // A session that starts its own server.
    ASSERT_EQ(0, Open(Settings(mine.port(), mine.GsPath())));
    EXPECT_EQ(0, CloseSession());
    EXPECT_EQ(mine.EndedBy(kProcessWaitMs), "closed\n");
    EXPECT_TRUE(Accepts(others.port()));
    EXPECT_FALSE(others.users().Ended());

    // Sessions on the other server's port, with a server path and without:
    // they find it running, start nothing, and leave it running.
    for (const std::string& gspath : {spare.GsPath(), std::string()}) {
        SCOPED_TRACE(gspath.empty() ? "gspath empty" : "gspath set");
        ListWinCapture listWin;
        targetB.ClearLog();
        ASSERT_EQ(0, Open(Settings(others.port(), gspath)));
        EXPECT_TRUE(targetB.Received(RSP_SUPPORTED_REQUEST));
        EXPECT_EQ(0, CloseSession());
        EXPECT_FALSE(spare.Started());
        EXPECT_FALSE(others.users().Ended());
        EXPECT_TRUE(Accepts(others.port()));
        // Where the system does not tell who listens, the close says that it
        // did not close the server.
        if (!SystemTellsListeners()) {
            EXPECT_NE(MessageWith(listWin, {"127.0.0.1:" + std::to_string(others.port()), "not closed"}), "")
                << AllMessages(listWin);
        }
    }
    EXPECT_TRUE(targetA.connections() > 0);
}

// The same with a real GDB server behind the stand-in: QEMU's gdbstub.
TEST_F(SessionServerTest, AStartedServerRelayingToQemuBesideAnotherDebuggersServer) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    FakeTarget otherTarget;
    StandIn mine(folder.path() / "to qemu", UnusedPort(), qemu.port());
    StandIn others(folder.path() / "other", UnusedPort(), otherTarget.port());
    ASSERT_TRUE(others.StartAsUsers());
    ASSERT_EQ(0, Open(Settings(mine.port(), mine.GsPath())));
    uint32_t pc = 15, value = 0;
    EXPECT_EQ(0, ReadRegisters(&pc, &value, 1));
    EXPECT_NE(value, 0u) << "QEMU starts at the reset vector's handler";
    EXPECT_EQ(0, CloseSession());
    EXPECT_EQ(mine.EndedBy(kProcessWaitMs), "closed\n");
    EXPECT_TRUE(qemu.WaitExited(10000)) << "the session's \"k\" reached QEMU through the relay";
    EXPECT_FALSE(others.users().Ended());
    EXPECT_EQ(otherTarget.connections(), 0) << "nothing went to the other server";
    EXPECT_TRUE(Accepts(others.port()));
}

TEST_F(SessionServerTest, ACloseWithAWindowThatStopsAnsweringReturnsWithinItsBound) {
    SessionServerTimings timings;
    timings.closeMessageMs = 500;
    timings.endWaitMs = 1000;
    timings.terminateWaitMs = 2000;
    TheSessionServer().SetTimings(timings);
    FakeTarget target;
    StandIn server(folder.path() / "hangs", UnusedPort(), target.port(), " -hang-on-close");
    ASSERT_EQ(0, Open(Settings(server.port(), server.GsPath())));
    ListWinCapture listWin;
    const uint64_t start = plat::MonotonicMs();
    EXPECT_EQ(0, CloseSession());
    const uint64_t took = plat::MonotonicMs() - start;
    // The close of the connection before the server's step has bounds of
    // its own; a second and a half covers it.
    EXPECT_LT(took, ServerCloseBoundMs(timings) + 1500u);
    EXPECT_NE(MessageWith(listWin, {"was ended"}), "") << AllMessages(listWin);
    EXPECT_FALSE(Accepts(server.port())) << "ended, its listener is gone";
}

// A server of this very process (its window and its listener here), as the
// user's server would be: closed only when the system tells that it is the
// one listening on the session's address.
TEST_F(SessionServerTest, TheUsersServerIsClosedOnlyWhenIdentified) {
    const bool tells = SystemTellsListeners();
    for (const bool answering : {true, false}) {
        SCOPED_TRACE(answering ? "window answers" : "window busy");
        plat::Event release = plat::Event::Create(true, false);
        plat::Event inside = plat::Event::Create(true, false);
        plat::HostWindow::Callbacks callbacks;
        callbacks.onCopyData = [&](uintptr_t, const void*, uint32_t) {
            inside.Set();
            plat::WaitOne(release, static_cast<int>(kProcessWaitMs));
        };
        auto window = plat::HostWindow::Create(kServerTitle, callbacks);
        ASSERT_TRUE(window);
        std::thread busy;
        if (!answering) {
            busy = std::thread([&] { plat::SendCopyData(window->handle(), 0, "x", 1); });
            ASSERT_EQ(plat::WaitOne(inside, static_cast<int>(kProcessWaitMs)), 0);
        }
        FakeTarget target;
        ASSERT_EQ(0, Open(Settings(target.port(), "")));
        EXPECT_EQ(g_hGdbServerWnd, tells ? window->handle() : nullptr);
        ListWinCapture listWin;
        const uint64_t start = plat::MonotonicMs();
        EXPECT_EQ(0, CloseSession());
        EXPECT_LT(plat::MonotonicMs() - start, ServerCloseBoundMs(TheSessionServer().timings()));
        EXPECT_EQ(window->closed(), tells && answering);
        const std::string where = "127.0.0.1:" + std::to_string(target.port());
        if (!tells) {
            EXPECT_NE(MessageWith(listWin, {where, "not closed"}), "") << AllMessages(listWin);
        } else if (!answering) {
            EXPECT_NE(MessageWith(listWin, {where, "did not answer"}), "") << AllMessages(listWin);
        } else {
            EXPECT_EQ(listWin.Messages().size(), 0u) << AllMessages(listWin);
        }
        release.Set();
        if (busy.joinable()) busy.join();
    }
}

TEST_F(SessionServerTest, ACloseWithoutASessionClosesNothing) {
    auto window = plat::HostWindow::Create(kServerTitle, {});
    ASSERT_TRUE(window);
    ListWinCapture listWin;
    EXPECT_EQ(0, CloseSession());
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(listWin.Messages().size(), 0u) << AllMessages(listWin);
    // Nor after an open that never reached a server.
    EXPECT_EQ(276, Open(Settings(UnusedPort(), "")));
    listWin.Clear();
    EXPECT_EQ(0, CloseSession());
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(listWin.Messages().size(), 0u) << AllMessages(listWin);
}

}  // namespace
