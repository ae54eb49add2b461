// Sessions end to end against a simulated target: the open sequence and its
// results, the target operations and their locking, the run hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/operations.h"
#include "driver/session.h"
#include "driver/session_state.h"
#include "platform/host_system.h"
#include "platform/net.h"
#include "rsp/gdb_protocol.h"
#include "tests/support/fake_target.h"
#include "tests/support/listwin.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/scratch_folder.h"
#include "transport/serial.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string Settings(const std::string& gsaddr, const std::string& extra = "") {
    return "[main]\r\ngsaddr=" + gsaddr + "\r\n" + extra;
}

int32_t Open(const std::string& settings) {
    SessionParams params{};
    params.settingsText = settings.c_str();
    return OpenSession(&params);
}

std::string TempScript(const std::string& name, const std::string& content) {
    std::string path = std::string(QMX_BINARY_DIR) + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A port on which nothing listens.
uint16_t ClosedPort() {
    uint16_t port = 0;
    plat::SocketFd s = plat::SocketListenLoopback(0, &port);
    plat::SocketClose(s);
    return port;
}

class Session : public ::testing::Test {
protected:
    void TearDown() override { CloseSession(); }
};

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// RunTarget on its own host thread, as the host runs it. A run that does not
// end when asked is broken off by dropping the connection, so that a fault
// fails the test instead of hanging it.
class BackgroundRun {
public:
    explicit BackgroundRun(FakeTarget& target) : target_(target), thread_([this] {
        result_ = RunTarget();
        done_ = true;
    }) {}
    ~BackgroundRun() {
        if (!thread_.joinable()) return;
        if (!done_) ControlTarget(1, nullptr, nullptr);
        Finish(5000);
    }
    // Waits for the end of the run; false (and the run broken off) when it
    // did not end in time.
    bool Finish(int timeoutMs) {
        if (!thread_.joinable()) return true;
        const bool ended = WaitUntil([this] { return done_.load(); }, timeoutMs);
        if (!ended) target_.Disconnect();
        thread_.join();
        return ended;
    }
    bool done() const { return done_; }
    int32_t result() const { return result_; }

private:
    FakeTarget& target_;
    std::atomic<int32_t> result_{-1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The packets of the log that start with one of the prefixes, in order.
std::vector<std::string> PacketsWith(const FakeTarget& target, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& p : target.Packets())
        for (const std::string& prefix : prefixes)
            if (p.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(p);
                break;
            }
    return out;
}

uint32_t ReadPc() {
    uint32_t number = 15, value = 0;
    EXPECT_EQ(0, ReadRegisters(&number, &value, 1));
    return value;
}

}  // namespace

// Must stay the first test of the program: it sees the state at load.
TEST(SessionAtLoad, OperationsAnswerAsWithoutSession) {
    uint32_t n = 0, v = 0;
    MemoryBlock block{0, 0, nullptr, 0, nullptr};
    EXPECT_EQ(172, ReadMemoryBlocks(&block));
    EXPECT_EQ(172, WriteMemoryBlocks(&block));
    EXPECT_EQ(172, ReadRegisters(&n, &v, 1));
    EXPECT_EQ(172, WriteRegister(&n, &v));
    EXPECT_EQ(172, RunTarget());
    EXPECT_EQ(9, ControlTarget(2, nullptr, nullptr));
    EXPECT_EQ(172, ControlTarget(1, nullptr, nullptr));
    EXPECT_EQ(172, SetBreakpoint(0x100, 0, &n));
    EXPECT_EQ(172, ClearBreakpoint(0x100));
}

TEST_F(Session, NullParamsAndBadSettings) {
    EXPECT_EQ(129, OpenSession(nullptr));
    EXPECT_EQ(0, CloseSession());
    FakeTarget target;
    for (const char* text : {"", "[main]\r\ngsaddr=\r\n", "gsaddr=127.0.0.1:2331\r\n",
                             "[other]\r\ngsaddr=127.0.0.1:2331\r\n", "[Main]\r\ngsaddr=x:1\r\n"})
        EXPECT_EQ(151, Open(text)) << text;
    EXPECT_EQ(0, target.connections());
}

// The test setting of the reply time-out reaches every session at its open;
// an unusable value is said, and the session keeps the protocol's own.
TEST_F(Session, TestReplyTimeoutSettingIsTakenAtEachOpen) {
    FakeTarget target;
    ListWinCapture listWin;
    const struct {
        const char* value;
        int replyTimeoutMs;
        bool said;
    } cases[] = {{nullptr, 1000, false}, {"150", 150, false}, {"5", 1000, true}, {"150ms", 1000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(not set)");
        ASSERT_TRUE(plat::SetProcessEnvironment(kTestReplyTimeoutVariable, c.value));
        listWin.Clear();
        ASSERT_EQ(0, Open(Settings(target.Address())));
        EXPECT_EQ(c.replyTimeoutMs, SessionState().currentProtocol->ReplyTimeoutMs());
        EXPECT_EQ(c.said, listWin.Contains(std::string(kTestReplyTimeoutVariable) + " ignored"));
        EXPECT_EQ(0, CloseSession());
    }
    EXPECT_TRUE(plat::SetProcessEnvironment(kTestReplyTimeoutVariable, nullptr));
}

TEST_F(Session, AddressWithoutPortOrWithOverlongHostIsNotConnected) {
    EXPECT_EQ(151, Open(Settings("localhost")));
    EXPECT_EQ(276, Open(Settings(std::string(300, 'h') + ":2331")));
}

namespace {

// A stand-in for the server and the flash programmer: a script that leaves
// "NAME.started" beside itself when it runs.
std::string MarkerProgram(const ScratchFolder& folder, const std::string& name) {
#ifdef _WIN32
    const std::string path = folder.File(name + ".bat");
    WriteBytes(path, "@echo started>\"%~f0.started\"\r\n");
#else
    const std::string path = folder.File(name);
    WriteBytes(path, "#!/bin/sh\n: >\"$0.started\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
#endif
    return path;
}

// Whether the marker program left its mark (waiting a while for one that
// should have).
bool Started(const std::string& program, bool expected) {
    return expected ? WaitForFile(program + ".started", 10000) : std::filesystem::exists(program + ".started");
}

}  // namespace

TEST_F(Session, AnUnusableAddressIsRefusedBeforeAnythingStarts) {
    struct Case {
        const char* name;
        std::string gsaddr;
        bool withServer;
        int32_t result;
        bool serverStarted, flashStarted;
    } cases[] = {
        {"no port", "127.0.0.1", true, 151, false, false},
        {"host too long", std::string(300, 'h') + ":2331", true, 276, false, false},
        // The fixture's programs do run when the address is usable; a
        // server that ends before it listens ends the open before the
        // flash is programmed for a server that cannot be reached.
        {"usable address", "127.0.0.1:" + std::to_string(ClosedPort()), true, 276, true, false},
        {"usable address, no server path", "127.0.0.1:" + std::to_string(ClosedPort()), false, 276, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string server = MarkerProgram(folder, "server");
        const std::string jflash = MarkerProgram(folder, "jflash");
        const std::string project = folder.File("board.jflash");
        WriteBytes(project, "[GENERAL]\r\n");
        auto start = Clock::now();
        EXPECT_EQ(c.result, Open(Settings(c.gsaddr, "gspath=" + (c.withServer ? server : std::string()) +
                                                         "\r\nusejflash=1\r\njflashpath=" + jflash +
                                                         "\r\njflashfile=" + project + "\r\n")));
        if (!c.serverStarted && !c.flashStarted) {
            EXPECT_LT(MsSince(start), 1000);
        }
        EXPECT_EQ(c.serverStarted, Started(server, c.serverStarted));
        EXPECT_EQ(c.flashStarted, Started(jflash, c.flashStarted));
        CloseSession();
    }
}

namespace {

// A port held by a program that is no GDB server: it accepts and then says
// nothing, or answers as a web server and hangs up.
class NotAGdbServer {
public:
    enum Kind { kSilent, kHttp };
    explicit NotAGdbServer(Kind kind) : kind_(kind) {
        listener_ = plat::SocketListenLoopback(0, &port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~NotAGdbServer() {
        stopping_ = true;
        plat::SocketShutdown(listener_);
        plat::SocketClose(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    void Serve() {
        while (!stopping_) {
            const plat::SocketFd client = plat::SocketAccept(listener_);
            if (client < 0) return;
            if (kind_ == kHttp) {
                char request[512];
                plat::SocketRecv(client, request, sizeof request);
                const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                plat::SocketSend(client, reply, static_cast<int>(sizeof reply - 1));
                plat::SocketClose(client);
                continue;
            }
            // Silent until the client hangs up.
            char byte;
            while (plat::SocketRecv(client, &byte, 1) > 0) {
            }
            plat::SocketClose(client);
        }
    }

    Kind kind_;
    plat::SocketFd listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A program that ends at once with the exit code (a stand-in for J-Flash
// ARM that fails).
std::string FailingProgram(const ScratchFolder& folder, int exitCode) {
#ifdef _WIN32
    const std::string path = folder.File("JFlashARM.bat");
    WriteBytes(path, "@exit /b " + std::to_string(exitCode) + "\r\n");
#else
    const std::string path = folder.File("JFlashARM");
    WriteBytes(path, "#!/bin/sh\nexit " + std::to_string(exitCode) + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
#endif
    return path;
}

bool HasMessageWith(const ListWinCapture& listWin, const std::vector<std::string>& texts) {
    for (const std::string& m : listWin.Messages()) {
        bool all = true;
        for (const std::string& t : texts) all = all && m.find(t) != std::string::npos;
        if (all) return true;
    }
    return false;
}

std::string AllMessages(const ListWinCapture& listWin) {
    std::string all;
    for (const std::string& m : listWin.Messages()) all += "  " + m + "\n";
    return all;
}

}  // namespace

// Each failure of the open leaves a line that says what failed, where, and
// what to check (the meaning is pinned, not the wording), after the texts
// the other layers already give.
TEST_F(Session, EveryFailedOpenSaysWhatFailedAndWhatToCheck) {
    ScratchFolder folder;
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const std::string project = folder.File("board.jflash");
    WriteBytes(project, "[GENERAL]\r\n");
    const std::string failingJFlash = FailingProgram(folder, 3);
    FakeTarget::Options refusing;
    refusing.monitorReplies["halt"] = "E01";
    FakeTarget target(refusing);
    const std::string script = folder.File("init.jlink");
    WriteBytes(script, "monitor reset\nmonitor halt\nmonitor go\nmonitor speed 4000\n");
    NotAGdbServer silent(NotAGdbServer::kSilent), http(NotAGdbServer::kHttp);
    const std::string silentAt = "127.0.0.1:" + std::to_string(silent.port());
    const std::string httpAt = "127.0.0.1:" + std::to_string(http.port());
    const std::string flash = "usejflash=1\r\njflashfile=" + project + "\r\njflashpath=";

    const struct {
        const char* name;
        std::string settings;
        int32_t result;
        std::vector<std::string> texts;
    } cases[] = {
        {"no address", "[main]\r\ngspath=x\r\n", 151, {"gsaddr"}},
        {"no port", Settings("localhost"), 151, {"\"localhost\"", "no port"}},
        {"host too long", Settings(std::string(300, 'h') + ":2331"), 276, {"longer than 260"}},
        {"nothing listens", Settings(closed), 276, {"cannot connect to " + closed, "refused", "GDB server running"}},
        {"unknown host", Settings("no-such-host.invalid:2331"), 276, {"no-such-host.invalid:2331", "not known"}},
        {"a silent program", Settings(silentAt), 129, {silentAt, "GDB protocol"}},
        {"a web server", Settings(httpAt), 129, {httpAt, "GDB protocol"}},
        {"no J-Flash ARM", Settings(closed, flash + folder.File("missing.exe") + "\r\n"), 277,
         {"J-Flash ARM", "not found", folder.File("missing.exe")}},
        {"no project", Settings(closed, "usejflash=1\r\njflashfile=" + folder.File("none.jflash") +
                                            "\r\njflashpath=" + failingJFlash + "\r\n"),
         277, {"project", "not found", folder.File("none.jflash")}},
        {"J-Flash ARM fails", Settings(closed, flash + failingJFlash + "\r\n"), 277, {"J-Flash ARM", "exit code 3"}},
        {"an init command fails", Settings(target.Address(), "initpath=" + script + "\r\n"), 278,
         {"monitor halt", "2 script lines after it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListWinCapture listWin;
        EXPECT_EQ(c.result, Open(c.settings));
        EXPECT_TRUE(HasMessageWith(listWin, c.texts)) << AllMessages(listWin);
        CloseSession();
    }
    {
        // The transport's own text stays, before the line.
        ListWinCapture listWin;
        EXPECT_EQ(276, Open(Settings(closed)));
        const std::vector<std::string> messages = listWin.Messages();
        ASSERT_EQ(messages.size(), 2u) << AllMessages(listWin);
        EXPECT_EQ(messages[0].rfind("CTcpPt::Open : ", 0), 0u);
    }
    // And a host that passes no parameters is told so.
    ListWinCapture nullParams;
    EXPECT_EQ(129, OpenSession(nullptr));
    EXPECT_TRUE(HasMessageWith(nullParams, {"parameters"})) << AllMessages(nullParams);
}

// Notepad's UTF-8 script (with its byte-order mark) sends every command,
// the first one too; a value with brackets keeps the keys after it.
TEST_F(Session, ScriptsAndValuesAsUsersWriteThem) {
    FakeTarget target;
    ScratchFolder folder;
    const std::string script = folder.File("fw [backup]/init.jlink");
    WriteBytes(script, "\xEF\xBB\xBFmonitor reset\r\nmonitor halt\r\n");
    // gsaddr after the bracketed value: lost, the open would give 151.
    ASSERT_EQ(0, Open("[main]\r\ninitpath=" + script + "\r\ngsaddr=" + target.Address() + "\r\nlivewatch=1\r\n"));
    EXPECT_TRUE(target.Received("qRcmd,7265736574"));
    EXPECT_TRUE(target.Received("qRcmd,68616c74"));
}

TEST_F(Session, NothingListening) {
    ListWinCapture listWin;
    EXPECT_EQ(276, Open(Settings("127.0.0.1:" + std::to_string(ClosedPort()))));
    EXPECT_EQ(nullptr, SessionState().serialCell);
    EXPECT_EQ(nullptr, SessionState().currentProtocol);
}

TEST_F(Session, SplitHostPort) {
    struct Case {
        const char* text;
        const char* host;
        int32_t port;
    } cases[] = {
        {"localhost:2331", "localhost", 2331},
        {":2331", "", 2331},
        {"h:abc", "h", 0},
        {"h: 12x", "h", 12},
        {"h:-5", "h", -5},
        {"a:b:c", "a", 0},
    };
    for (const Case& c : cases) {
        TcpAddr address{};
        ASSERT_EQ(SPLIT_OK, SplitHostPort(c.text, &address)) << c.text;
        EXPECT_STREQ(c.host, address.host) << c.text;
        EXPECT_EQ(c.port, address.port) << c.text;
    }
}

TEST_F(Session, EmptyHostConnectsToLocalHost) {
    FakeTarget target;
    ASSERT_EQ(0, Open(Settings(":" + std::to_string(target.port()))));
    EXPECT_TRUE(target.Received(kQSupported));
    EXPECT_EQ(0, CloseSession());
    EXPECT_TRUE(target.Received("k"));
}

TEST_F(Session, MemoryChainSkipsEmptyBlocksAndReportsFailedOnes) {
    FakeTarget target;
    target.SetMemory(0x20000000, {1, 2, 3, 4});
    target.SetMemory(0x20000100, {9, 8});
    ASSERT_EQ(0, Open(Settings(target.Address())));
    ListWinCapture listWin;
    uint8_t a[4] = {}, b[4] = {}, c[2] = {}, z[1] = {0xEE};
    MemoryBlock third{0, 0x20000100, c, 2, nullptr};
    MemoryBlock failing{0, 0x30000000, b, 4, &third};
    MemoryBlock empty{0, 0x20000000, z, 0, &failing};
    MemoryBlock first{0, 0x20000000, a, 4, &empty};
    EXPECT_EQ(0, ReadMemoryBlocks(&first));
    EXPECT_EQ(0, std::memcmp(a, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0, std::memcmp(c, "\x09\x08", 2));
    EXPECT_EQ(0xEE, z[0]);
    EXPECT_EQ(1u, listWin.Count("0x30000000, ReadMem Error!\n"));
    EXPECT_EQ(1u, listWin.Messages().size());

    uint8_t data[3] = {7, 7, 7};
    MemoryBlock w2{0, 0x40000000, data, 3, nullptr};
    MemoryBlock w1{0, 0x20000010, data, 3, &w2};
    EXPECT_EQ(0, WriteMemoryBlocks(&w1));
    EXPECT_EQ((std::vector<uint8_t>{7, 7, 7}), target.Memory(0x20000010, 3));
    EXPECT_EQ(1u, listWin.Count("0x40000000, WriteMem Error!\n"));
}

TEST_F(Session, RegistersReadAndWrite) {
    FakeTarget target;
    target.SetRegister(15, 0x08000131);
    target.SetRegister(16, 0x21000000);
    ASSERT_EQ(0, Open(Settings(target.Address())));
    uint32_t numbers[3] = {15, 16, 40}, values[3] = {1, 1, 1};
    EXPECT_EQ(0, ReadRegisters(numbers, values, 3));
    EXPECT_EQ(0x08000131u, values[0]);
    EXPECT_EQ(0x21000000u, values[1]);
    EXPECT_EQ(0u, values[2]);
    uint32_t r0 = 0, value = 0xCAFEF00D;
    EXPECT_EQ(0, WriteRegister(&r0, &value));
    EXPECT_EQ(0xCAFEF00Du, target.Register(0));
}

TEST_F(Session, FailingInitCommandLeavesUsableSession) {
    FakeTarget::Options options;
    options.monitorReplies["halt"] = "E01";
    FakeTarget target(options);
    target.SetMemory(0x20000000, {0x5A});
    std::string script = TempScript("session_init_fail.gdb", "monitor reset\nmonitor halt\nmonitor go\n");
    EXPECT_EQ(278, Open(Settings(target.Address(), "initpath=" + script + "\r\n")));
    EXPECT_TRUE(target.Received("qRcmd,7265736574"));
    EXPECT_TRUE(target.Received("qRcmd,68616c74"));
    EXPECT_EQ(0u, target.CountPrefix("qRcmd,676f"));
    uint8_t byte = 0;
    MemoryBlock block{0, 0x20000000, &byte, 1, nullptr};
    EXPECT_EQ(0, ReadMemoryBlocks(&block));
    EXPECT_EQ(0x5A, byte);
}

TEST_F(Session, InitCommandsAreLoweredAndFiltered) {
    FakeTarget target;
    std::string script = TempScript("session_init.gdb",
                                    "  monitor Reset\n\tmonitor halt\nMonitor go\nmonitor\nmonitorx reset\n"
                                    "monitor flash device = STM32\n");
    ASSERT_EQ(0, Open(Settings(target.Address(), "initpath=" + script + "\r\n")));
    std::vector<std::string> commands;
    for (const auto& p : target.Packets())
        if (p.rfind("qRcmd,", 0) == 0) commands.push_back(p);
    EXPECT_EQ((std::vector<std::string>{"qRcmd,7265736574", "qRcmd,68616c74",
                                        "qRcmd,666c61736820646576696365203d2073746d3332"}),
              commands);
}

TEST_F(Session, MonitorCommandTexts) {
    FakeTarget::Options options;
    options.monitorReplies["version"] = "48656c6c6f";
    FakeTarget target(options);
    ASSERT_EQ(0, Open(Settings(target.Address())));
    char reply[1024] = "untouched";
    EXPECT_EQ(0, ControlTarget(8, "Monitor Reset", reply));
    EXPECT_TRUE(target.Received("qRcmd,7265736574"));
    EXPECT_EQ(0, ControlTarget(8, "MONITOR  halt", reply));
    EXPECT_TRUE(target.Received("qRcmd,68616c74"));
    EXPECT_EQ(262, ControlTarget(8, "reset", reply));
    EXPECT_EQ(262, ControlTarget(8, nullptr, reply));
    EXPECT_EQ(0, ControlTarget(8, "xmonitor go", reply));
    EXPECT_TRUE(target.Received("qRcmd,676f"));
    EXPECT_STREQ("untouched", reply);
    EXPECT_EQ(0, ControlTarget(8, "monitor version", reply));
    EXPECT_STREQ("Hello", reply);
    EXPECT_EQ(0, ControlTarget(3, nullptr, nullptr));
}

TEST_F(Session, BreakpointsAtOddAddressesUseTheEvenOne) {
    FakeTarget target;
    ASSERT_EQ(0, Open(Settings(target.Address())));
    uint32_t placed = 0;
    EXPECT_EQ(0, SetBreakpoint(0x201, 0, &placed));
    EXPECT_EQ(0x200u, placed);
    EXPECT_TRUE(target.Received("Z0,200,4"));
    EXPECT_EQ(0, SetBreakpoint(0x200, 0, &placed));
    EXPECT_EQ(1u, SessionState().breakpoints.size());
    EXPECT_EQ(145, ClearBreakpoint(0x201));
    EXPECT_EQ(0, ClearBreakpoint(0x200));
    EXPECT_TRUE(target.Received("z0,200,4"));
    EXPECT_EQ(145, ClearBreakpoint(0x200));
}

TEST_F(Session, AfterCloseEverythingAnswersAsWithoutSession) {
    FakeTarget target;
    ASSERT_EQ(0, Open(Settings(target.Address())));
    ASSERT_EQ(0, CloseSession());
    uint32_t n = 0, v = 0;
    uint8_t byte;
    MemoryBlock block{0, 0x20000000, &byte, 1, nullptr};
    EXPECT_EQ(9, ReadMemoryBlocks(&block));
    EXPECT_EQ(9, WriteMemoryBlocks(&block));
    EXPECT_EQ(9, ReadRegisters(&n, &v, 1));
    EXPECT_EQ(9, WriteRegister(&n, &v));
    EXPECT_EQ(9, ControlTarget(2, nullptr, nullptr));
    EXPECT_EQ(172, RunTarget());
    EXPECT_EQ(172, ControlTarget(1, nullptr, nullptr));
    EXPECT_EQ(172, SetBreakpoint(0x100, 0, &n));
    EXPECT_EQ(172, ClearBreakpoint(0x100));
    target.ClearLog();
    EXPECT_EQ(0, ControlTarget(8, "monitor reset", nullptr));
    EXPECT_FALSE(target.Received("qRcmd,7265736574"));
}

TEST_F(Session, StepAndRunToBreakpoint) {
    FakeTarget target;
    ASSERT_EQ(0, Open(Settings(target.Address())));
    EXPECT_EQ(0, ControlTarget(2, nullptr, nullptr));
    EXPECT_EQ(0x102u, target.Register(15));
    uint32_t placed;
    ASSERT_EQ(0, SetBreakpoint(0x400, 0, &placed));
    EXPECT_EQ(0, RunTarget());
    uint32_t pc = 15, value = 0;
    EXPECT_EQ(0, ReadRegisters(&pc, &value, 1));
    EXPECT_EQ(0x400u, value);
}

TEST_F(Session, BreakpointChangesWhileRunningKeepTheRunGoing) {
    FakeTarget::Options options;
    options.hitBreakpointAfterMs = -1;  // only an interrupt stops a run
    FakeTarget target(options);
    ASSERT_EQ(0, Open(Settings(target.Address())));
    BackgroundRun run(target);
    ASSERT_TRUE(WaitUntil([&] { return target.running(); }));

    uint32_t placed = 0;
    auto start = Clock::now();
    EXPECT_EQ(0, SetBreakpoint(0x300, 0, &placed));
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(1u, target.Breakpoints().count(0x300));
    // The run resumes.
    EXPECT_TRUE(WaitUntil([&] { return target.running(); }));
    EXPECT_FALSE(run.done());

    EXPECT_EQ(0, ClearBreakpoint(0x300));
    EXPECT_EQ(0u, target.Breakpoints().count(0x300));
    EXPECT_TRUE(WaitUntil([&] { return target.running(); }));
    EXPECT_FALSE(run.done());

    // Memory and registers from another thread while running: busy at once,
    // not after the lock time-out.
    uint8_t byte;
    MemoryBlock block{0, 0x20000000, &byte, 1, nullptr};
    start = Clock::now();
    EXPECT_EQ(172, ReadMemoryBlocks(&block));
    uint32_t pc = 15, value = 0;
    EXPECT_EQ(172, ReadRegisters(&pc, &value, 1));
    EXPECT_LT(MsSince(start), 500);
    EXPECT_TRUE(target.running());

    // A halt ends the run with success.
    EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
    ASSERT_TRUE(run.Finish(5000));
    EXPECT_EQ(0, run.result());
    EXPECT_FALSE(SessionState().run.RunInProgress());
}

TEST_F(Session, ReopenAfterClose) {
    FakeTarget target;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, Open(Settings(target.Address())));
        uint32_t pc = 15, value = 0;
        EXPECT_EQ(0, ReadRegisters(&pc, &value, 1));
        EXPECT_EQ(0, CloseSession());
    }
    EXPECT_EQ(3, target.connections());
}

TEST_F(Session, CloseDuringARunStopsTheRunFirst) {
    FakeTarget::Options options;
    options.hitBreakpointAfterMs = -1;
    FakeTarget target(options);
    ASSERT_EQ(0, Open(Settings(target.Address())));
    BackgroundRun run(target);
    ASSERT_TRUE(WaitUntil([&] { return target.running(); }));
    auto start = Clock::now();
    EXPECT_EQ(0, CloseSession());
    EXPECT_LT(MsSince(start), 5000);
    ASSERT_TRUE(run.Finish(5000));
    EXPECT_EQ(0, run.result());
    EXPECT_EQ(nullptr, SessionState().currentProtocol);
    // The next session works.
    ASSERT_EQ(0, Open(Settings(target.Address())));
    uint32_t pc = 15, value = 0;
    EXPECT_EQ(0, ReadRegisters(&pc, &value, 1));
}

TEST_F(Session, SettingABreakpointTwiceByMemoryKeepsTheProgramBytes) {
    FakeTarget::Options options;
    options.softwareBreakpoints = false;  // planted by writing memory
    FakeTarget target(options);
    target.SetMemory(0x200, {0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(0, Open(Settings(target.Address())));
    uint32_t placed = 0;
    ASSERT_EQ(0, SetBreakpoint(0x200, 0, &placed));
    ASSERT_EQ(0, SetBreakpoint(0x200, 0, &placed));
    EXPECT_EQ((std::vector<uint8_t>{0xf0, 0x01, 0xf0, 0xe7}), target.Memory(0x200, 4));
    ASSERT_EQ(0, ClearBreakpoint(0x200));
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}), target.Memory(0x200, 4));
}

TEST_F(Session, BreakpointOperationsFromSeveralThreads) {
    FakeTarget target;
    ASSERT_EQ(0, Open(Settings(target.Address())));
    std::atomic<int> failures{0};
    auto worker = [&](uint32_t base) {
        for (int round = 0; round < 50; ++round) {
            uint32_t placed;
            int32_t set = SetBreakpoint(base, 0, &placed);
            int32_t clear = ClearBreakpoint(0x200);  // contended by every thread
            int32_t own = ClearBreakpoint(base);
            if (set != 0 || (clear != 0 && clear != 145) || (own != 0 && own != 145)) ++failures;
        }
    };
    std::thread a(worker, 0x200), b(worker, 0x204), c(worker, 0x200);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(SessionState().breakpoints.empty());
}

// Whatever its own outcome, a breakpoint operation during a run lets the run
// go on: the target runs again, RunTarget has not returned, and reads are
// still busy at once. Until a halt ends the run with success.
TEST_F(Session, BreakpointOperationsThatFailDuringARunLetItGoOn) {
    FakeTarget::Options options;
    options.hitBreakpointAfterMs = -1;
    options.overrides["Z0,300,4"] = "E01";
    options.overrides["z0,304,4"] = "E01";
    FakeTarget target(options);
    ASSERT_EQ(0, Open(Settings(target.Address())));
    uint32_t placed = 0;
    ASSERT_EQ(0, SetBreakpoint(0x304, 0, &placed));
    struct Case {
        const char* name;
        std::function<int32_t()> operation;
        int32_t result;
    } cases[] = {
        {"clear without a breakpoint", [] { return ClearBreakpoint(0x500); }, 145},
        {"set refused", [&] { return SetBreakpoint(0x300, 0, &placed); }, 148},
        {"clear refused", [] { return ClearBreakpoint(0x304); }, 265},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundRun run(target);
        ASSERT_TRUE(WaitUntil([&] { return target.running(); }));
        for (int round = 0; round < 10; ++round) {
            EXPECT_EQ(c.result, c.operation());
            ASSERT_TRUE(WaitUntil([&] { return target.running(); })) << round;
            EXPECT_FALSE(run.done());
            uint8_t byte;
            MemoryBlock block{0, 0x20000000, &byte, 1, nullptr};
            const auto start = Clock::now();
            EXPECT_EQ(172, ReadMemoryBlocks(&block));
            EXPECT_LT(MsSince(start), 500);
        }
        EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
        ASSERT_TRUE(run.Finish(3000));
        EXPECT_EQ(0, run.result());
    }
}

// A halt right after a breakpoint change during a run (also from several
// threads at once) ends the run every time.
TEST_F(Session, HaltAfterBreakpointChangesDuringARunIsNeverLost) {
    FakeTarget::Options options;
    options.hitBreakpointAfterMs = -1;
    FakeTarget target(options);
    ASSERT_EQ(0, Open(Settings(target.Address())));
    for (int cycle = 0; cycle < 40; ++cycle) {
        SCOPED_TRACE(cycle);
        BackgroundRun run(target);
        ASSERT_TRUE(WaitUntil([&] { return target.running(); }));
        auto changes = [](uint32_t address) {
            uint32_t placed = 0;
            EXPECT_EQ(0, SetBreakpoint(address, 0, &placed));
            EXPECT_EQ(0, ClearBreakpoint(address));
        };
        if (cycle % 2 == 0) {
            changes(0x300);
        } else {
            std::thread other(changes, 0x308);
            changes(0x300);
            other.join();
        }
        EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
        ASSERT_TRUE(run.Finish(3000));
        EXPECT_EQ(0, run.result());
    }
    EXPECT_TRUE(target.Breakpoints().empty());
}

// The close takes the session's breakpoints out of the target before it
// disconnects: "z0" for each, or the program's bytes written back.
TEST_F(Session, CloseRemovesTheBreakpointsBeforeItDisconnects) {
    for (const bool serverPlants : {true, false}) {
        SCOPED_TRACE(serverPlants ? "Z0 server" : "planted in memory");
        FakeTarget::Options options;
        options.softwareBreakpoints = serverPlants;
        FakeTarget target(options);
        target.SetMemory(0x200, {0x11, 0x22, 0x33, 0x44});
        target.SetMemory(0x300, {0x55, 0x66, 0x77, 0x88});
        ASSERT_EQ(0, Open(Settings(target.Address())));
        uint32_t placed = 0;
        ASSERT_EQ(0, SetBreakpoint(0x200, 0, &placed));
        ASSERT_EQ(0, SetBreakpoint(0x300, 0, &placed));
        target.ClearLog();
        ASSERT_EQ(0, CloseSession());
        const std::vector<std::string> packets = target.Packets();
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ("k", packets.back());
        if (serverPlants) {
            EXPECT_EQ((std::vector<std::string>{"z0,200,4", "z0,300,4", "k"}), packets);
            EXPECT_TRUE(target.Breakpoints().empty());
        } else {
            EXPECT_EQ(3u, packets.size());
            EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}), target.Memory(0x200, 4));
            EXPECT_EQ((std::vector<uint8_t>{0x55, 0x66, 0x77, 0x88}), target.Memory(0x300, 4));
        }
    }
}

// A run from a breakpoint of the session first steps off it (out, one step,
// back in), so it comes back to it instead of stopping where it is; other
// breakpoints stay as they are. The step moves the thread that stopped
// there alone (the target's stop replies name thread 1); the run resumes
// every thread.
TEST_F(Session, RunFromABreakpointStepsOffIt) {
    for (const bool serverPlants : {true, false}) {
        SCOPED_TRACE(serverPlants ? "Z0 server" : "planted in memory");
        FakeTarget::Options options;
        options.softwareBreakpoints = serverPlants;
        FakeTarget target(options);
        target.SetMemory(0x400, {0x11, 0x22, 0x33, 0x44});
        target.SetMemory(0x500, {0x55, 0x66, 0x77, 0x88});
        ASSERT_EQ(0, Open(Settings(target.Address())));
        uint32_t placed = 0;
        ASSERT_EQ(0, SetBreakpoint(0x400, 0, &placed));
        ASSERT_EQ(0, SetBreakpoint(0x500, 0, &placed));
        ASSERT_EQ(0, RunTarget());
        ASSERT_EQ(0x400u, ReadPc());
        for (int again = 0; again < 2; ++again) {
            target.ClearLog();
            const int runsBefore = target.runs();
            ASSERT_EQ(0, RunTarget());
            EXPECT_EQ(0x400u, ReadPc());
            EXPECT_EQ(runsBefore + 1, target.runs());
            const std::vector<std::string> seen = PacketsWith(target, {"Z0", "z0", "M", "X", "vCont;"});
            if (serverPlants) {
                EXPECT_EQ((std::vector<std::string>{"z0,400,4", "vCont;s:1", "Z0,400,4", "vCont;c"}), seen);
            } else {
                ASSERT_EQ(4u, seen.size());
                EXPECT_EQ(0u, seen[0].find("X400,4:")) << seen[0];
                EXPECT_EQ("vCont;s:1", seen[1]);
                EXPECT_EQ(0u, seen[2].find("X400,4:")) << seen[2];
                EXPECT_EQ("vCont;c", seen[3]);
                EXPECT_EQ((std::vector<uint8_t>{0xf0, 0x01, 0xf0, 0xe7}), target.Memory(0x400, 4));
            }
        }
        ASSERT_EQ(0, ClearBreakpoint(0x400));
        ASSERT_EQ(0, ClearBreakpoint(0x500));
        EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}), target.Memory(0x400, 4));
        CloseSession();
    }
}

// A step from a breakpoint of the session is that single step, with the
// breakpoint out meanwhile; a breakpoint added while stopped there counts.
// Before any stop named a thread the step names none; after one, a step
// steps that thread and lets the others go on, as GDB's does.
TEST_F(Session, StepFromABreakpointStepsOffIt) {
    FakeTarget target;
    target.SetRegister(15, 0x600);
    ASSERT_EQ(0, Open(Settings(target.Address())));
    uint32_t placed = 0;
    ASSERT_EQ(0, SetBreakpoint(0x600, 0, &placed));
    target.ClearLog();
    EXPECT_EQ(0, ControlTarget(2, nullptr, nullptr));
    EXPECT_EQ(0x602u, target.Register(15));
    EXPECT_EQ((std::vector<std::string>{"z0,600,4", "vCont;s", "Z0,600,4"}),
              PacketsWith(target, {"Z0", "z0", "vCont;"}));
    EXPECT_EQ(1u, target.Breakpoints().count(0x600));
    // Away from it, a step is a plain step, of the thread the last stop named.
    target.ClearLog();
    EXPECT_EQ(0, ControlTarget(2, nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"vCont;s:1;c"}), PacketsWith(target, {"Z0", "z0", "vCont;"}));
}

// A target with threads: the thread a breakpoint stopped in is the one
// whose registers are read ("Hg" first) and the one a step steps; the step
// off the breakpoint moves it alone, a plain step lets the others go on,
// and a run resumes every thread.
TEST_F(Session, ThreadThatStoppedIsReadAndStepped) {
    FakeTarget::Options options;
    options.stopThread = "61";
    FakeTarget target(options);
    ASSERT_EQ(0, Open(Settings(target.Address())));
    uint32_t placed = 0;
    ASSERT_EQ(0, SetBreakpoint(0x400, 0, &placed));
    target.ClearLog();
    ASSERT_EQ(0, RunTarget());
    EXPECT_EQ(0x400u, ReadPc());
    EXPECT_EQ(0, ControlTarget(2, nullptr, nullptr));
    EXPECT_EQ(0x402u, ReadPc());
    EXPECT_EQ(0, ControlTarget(2, nullptr, nullptr));
    EXPECT_EQ(0x404u, ReadPc());
    ASSERT_EQ(0, ClearBreakpoint(0x400));
    // Before the first stop no thread is known: the run's look at the pc
    // reads whatever the server has selected.
    EXPECT_EQ((std::vector<std::string>{"g", "vCont;c", "Hg61", "g", "z0,400,4", "vCont;s:61", "Z0,400,4", "g",
                                        "vCont;s:61;c", "g", "z0,400,4"}),
              PacketsWith(target, {"vCont;", "Hg", "g", "Z0", "z0"}));
}

// A program that ends ('W' or 'X', with or without the process) ends the
// run with a message; a later run or step is refused at once with its
// failure result and a message, without a request to the server; closing
// works, and a new session can run again.
TEST_F(Session, ProgramEndIsASessionState) {
    struct Case {
        const char* resume;  // the request answered with the end
        const char* reply;
        const char* said;
    } cases[] = {
        {"vCont;c", "W07", "exited with code 7"},
        {"vCont;c", "W00;process:5f", "exited with code 0"},
        {"vCont;c", "X09", "was terminated by signal 9 (SIGKILL)"},
        {"vCont;c", "X0b;process:5f", "was terminated by signal 11 (SIGSEGV)"},
        {"vCont;s", "W01", "exited with code 1"},
        {"vCont;s", "X1f", "was terminated by signal 31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const bool byStep = std::string(c.resume) == "vCont;s";
        FakeTarget::Options options;
        options.prefixOverrides[c.resume] = c.reply;
        FakeTarget target(options);
        ListWinCapture output;
        ASSERT_EQ(0, Open(Settings(target.Address())));
        EXPECT_EQ(0, byStep ? ControlTarget(2, nullptr, nullptr) : RunTarget());
        EXPECT_EQ(1u, output.Count(std::string("The program ") + c.said + "\n"));
        target.ClearLog();
        const std::string refused = std::string("The program has ended: it ") + c.said +
                                    ". Close the session and open it again to debug it anew\n";
        EXPECT_EQ(QMX_ERR_EXECUTE, RunTarget());
        EXPECT_EQ(1u, output.Count(refused));
        EXPECT_EQ(QMX_ERR_STEP, ControlTarget(2, nullptr, nullptr));
        EXPECT_EQ(2u, output.Count(refused));
        EXPECT_EQ(0u, PacketsWith(target, {"vCont", "c", "s", "g", "m"}).size());
        EXPECT_FALSE(output.Contains("Execute Error!"));
        EXPECT_FALSE(output.Contains("Step Error!"));
        EXPECT_EQ(0, CloseSession());
        EXPECT_TRUE(target.Received("k"));
    }
    // The state is the session's: the next one runs.
    FakeTarget target;
    ASSERT_EQ(0, Open(Settings(target.Address())));
    uint32_t placed = 0;
    ASSERT_EQ(0, SetBreakpoint(0x400, 0, &placed));
    EXPECT_EQ(0, RunTarget());
    EXPECT_EQ(0x400u, ReadPc());
}

// Live watch on: memory reads while the target runs pause the run for the
// read and let it go on; the run's result is the halt's as usual, registers
// stay busy.
TEST_F(Session, LiveWatchReadsWhileRunning) {
    FakeTarget::Options options;
    options.hitBreakpointAfterMs = -1;
    FakeTarget target(options);
    ASSERT_EQ(0, Open(Settings(target.Address(), "livewatch=1\r\n")));
    BackgroundRun run(target);
    ASSERT_TRUE(WaitUntil([&] { return target.running(); }));
    for (uint8_t value = 1; value <= 10; ++value) {
        target.SetMemory(0x20000040, {value, 0, 0, 0});
        uint8_t bytes[4] = {};
        MemoryBlock block{0, 0x20000040, bytes, 4, nullptr};
        EXPECT_EQ(0, ReadMemoryBlocks(&block));
        EXPECT_EQ(value, bytes[0]);
        ASSERT_TRUE(WaitUntil([&] { return target.running(); }));
        EXPECT_FALSE(run.done());
    }
    uint32_t pc = 15, value = 0;
    EXPECT_EQ(172, ReadRegisters(&pc, &value, 1));
    EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
    ASSERT_TRUE(run.Finish(3000));
    EXPECT_EQ(0, run.result());
}

// A live read whose halt meets a stop of the target's own: with a server
// that reports the interrupt like a breakpoint (signal 5), a stop at one of
// the session's breakpoints ends the run, any other stop is the read's.
TEST_F(Session, LiveReadMeetingABreakpointHitEndsTheRun) {
    struct Case {
        uint32_t interruptStopsAt;
        bool runEnds;
    } cases[] = {{0x700, true}, {0x710, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interruptStopsAt);
        FakeTarget::Options options;
        options.hitBreakpointAfterMs = -1;
        options.interruptReply = "T05thread:1;";
        options.interruptStopsAt = c.interruptStopsAt;
        FakeTarget target(options);
        ASSERT_EQ(0, Open(Settings(target.Address(), "livewatch=1\r\n")));
        uint32_t placed = 0;
        ASSERT_EQ(0, SetBreakpoint(0x700, 0, &placed));
        BackgroundRun run(target);
        ASSERT_TRUE(WaitUntil([&] { return target.running(); }));
        uint8_t bytes[4] = {};
        MemoryBlock block{0, 0x20000000, bytes, 4, nullptr};
        EXPECT_EQ(0, ReadMemoryBlocks(&block));
        if (c.runEnds) {
            ASSERT_TRUE(run.Finish(3000));
            EXPECT_EQ(0, run.result());
            EXPECT_EQ(0x700u, ReadPc());
        } else {
            ASSERT_TRUE(WaitUntil([&] { return target.running(); }));
            EXPECT_FALSE(run.done());
            EXPECT_EQ(0, ControlTarget(1, nullptr, nullptr));
            ASSERT_TRUE(run.Finish(3000));
        }
        CloseSession();
    }
}
