// The GDB server program: its window (of its own process only), its start, the address probe.
#include <gtest/gtest.h>

#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "tests/tools/standin_files.h"
#include "tools/gdb_server.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const char* const kServerTitle = "SEGGER J-Link GDB Server V7.94e - Terminal output";

std::unique_ptr<plat::HostWindow> OpenWindow(const std::string& title) {
    auto w = plat::HostWindow::Create(title, {});
    EXPECT_TRUE(w);
    return w;
}

class GdbServerTest : public ::testing::Test {
protected:
    void SetUp() override { g_hGdbServerWnd = nullptr; }
    void TearDown() override { g_hGdbServerWnd = nullptr; }
};

TEST_F(GdbServerTest, MarkerIsACaseSensitiveSubstringOfTheTitlesFirst127Bytes) {
    const std::string marker = GDB_SERVER_TITLE_MARKER;
    const std::vector<std::pair<std::string, bool>> cases = {
        {kServerTitle, true},
        {marker, true},
        {"My " + marker + " copy", true},
        {"segger j-link gdb server v7.94e - terminal output", false},
        {"SEGGER J-Link GDB server V7.94e", false},
        {"SEGGER J-Link GDB", false},
        {"", false},
        {std::string(103, 'x') + marker, true},   // ends at the 127th byte
        {std::string(104, 'x') + marker, false},  // its last character is cut
    };
    for (const auto& [title, matches] : cases) {
        SCOPED_TRACE(title);
        auto w = OpenWindow(title);
        ASSERT_TRUE(w);
        EXPECT_EQ(TitleHasGdbServerMarker(w->handle()), matches);
        EXPECT_EQ(FindGdbServerWindow(plat::CurrentProcessId()), matches ? w->handle() : nullptr);
    }
}

TEST_F(GdbServerTest, OnlyTheWindowsOfTheGivenProcessCount) {
    auto w = OpenWindow(kServerTitle);
    ASSERT_TRUE(w);
    EXPECT_EQ(plat::WindowProcessId(w->handle()), plat::CurrentProcessId());
    EXPECT_EQ(FindGdbServerWindow(plat::CurrentProcessId()), w->handle());
    EXPECT_EQ(FindGdbServerWindow(0), nullptr);
    EXPECT_EQ(FindGdbServerWindow(plat::CurrentProcessId() + 1), nullptr);
    if (!kSystemWideWindows) return;
    // Another process's server window is found for that process only.
    ScratchFolder folder;
    const fs::path serverFolder = folder.path() / "server";
    const std::string server = PlaceStandIn(QMX_GDB_STANDIN, serverFolder / ("JLinkGDBServer" QMX_EXE_SUFFIX));
    plat::Process other = plat::StartProcess(("\"" + server + "\" -if SWD").c_str());
    ASSERT_TRUE(other);
    ASSERT_TRUE(WaitForFile(serverFolder / "cmdline.txt", kProcessWaitMs));
    plat::WindowHandle theirs = nullptr;
    const uint64_t end = plat::MonotonicMs() + kProcessWaitMs;
    while (!(theirs = FindGdbServerWindow(other.id())) && plat::MonotonicMs() < end)
        plat::WaitOne(other.handle(), 20);  // not a fixed wait: it ends at the process's end
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(theirs, w->handle());
    EXPECT_EQ(plat::WindowProcessId(theirs), other.id());
    EXPECT_EQ(FindGdbServerWindow(plat::CurrentProcessId()), w->handle());
    EXPECT_TRUE(plat::SendSysCommandClose(theirs, 5000));
    EXPECT_EQ(plat::WaitOne(other.handle(), kProcessWaitMs), 0);
    EXPECT_FALSE(w->closed());
}

TEST_F(GdbServerTest, TheCloseCommandIsBoundedForAWindowThatDoesNotAnswer) {
    // A window busy with another message (its thread stuck in it) does not
    // take the close command within the time-out.
    plat::Event release = plat::Event::Create(true, false);
    plat::Event inside = plat::Event::Create(true, false);
    plat::HostWindow::Callbacks callbacks;
    callbacks.onCopyData = [&](uintptr_t, const void*, uint32_t) {
        inside.Set();
        plat::WaitOne(release, kProcessWaitMs);
    };
    auto w = plat::HostWindow::Create(kServerTitle, callbacks);
    ASSERT_TRUE(w);
    std::thread busy([&] { plat::SendCopyData(w->handle(), 0, "x", 1); });
    ASSERT_EQ(plat::WaitOne(inside, kProcessWaitMs), 0);
    const uint64_t start = plat::MonotonicMs();
    EXPECT_FALSE(plat::SendSysCommandClose(w->handle(), 300));
    const uint64_t took = plat::MonotonicMs() - start;
    EXPECT_LT(took, 3000u);
    EXPECT_FALSE(w->closed());
    release.Set();
    busy.join();
    EXPECT_TRUE(plat::SendSysCommandClose(w->handle(), 5000));
    EXPECT_TRUE(w->closed());
    EXPECT_FALSE(plat::SendSysCommandClose(w->handle(), 300));  // gone
}

TEST_F(GdbServerTest, AddressProbe) {
    uint16_t port = 0;
    plat::SocketFd listener = plat::SocketListenLoopback(0, &port);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(ProbeServerAddress("127.0.0.1", port, 1000), AddressProbe::kAccepted);
    EXPECT_EQ(ProbeServerAddress("", port, 1000), AddressProbe::kAccepted);
    plat::SocketClose(listener);
    EXPECT_EQ(ProbeServerAddress("127.0.0.1", port, 1000), AddressProbe::kRefused);
    EXPECT_EQ(ProbeServerAddress("no-such-host.invalid", port, 1000), AddressProbe::kUnresolved);
}

TEST_F(GdbServerTest, CommandLineQuotesTheProgramFoundInThePath) {
    ScratchFolder folder;
    const std::string program = folder.File("J Link/JLinkGDBServer" QMX_EXE_SUFFIX);
    WriteBytes(program, "");
    const struct {
        std::string path, interfaceType, line;
    } cases[] = {
        {program, "SWD", "\"" + program + "\" -if SWD"},
        {program + " -device STM32F103RB", "JTAG", "\"" + program + "\" -device STM32F103RB -if JTAG"},
        // No program found: as typed.
        {"C:\\Tools\\JLinkGDBServer.exe", "SWD", "C:\\Tools\\JLinkGDBServer.exe -if SWD"},
        {"JLinkGDBServer", "", "JLinkGDBServer -if JTAG"},
        {"\"C:\\A B\\s.exe\" -device X", "SWD", "\"C:\\A B\\s.exe\" -device X -if SWD"},
        {folder.File("J Link"), "SWD", folder.File("J Link") + " -if SWD"},
        {"", "SWD", " -if SWD"},
    };
    for (const auto& c : cases) EXPECT_EQ(GdbServerCommandLine(c.path, c.interfaceType), c.line) << c.path;
}

TEST_F(GdbServerTest, RefusedStartsSayWhy) {
    ScratchFolder folder;
    enum Missing { kYes, kNo, kEither };
    const struct {
        std::string commandLine;
        Missing notFound;
    } cases[] = {
        {GdbServerCommandLine("", "SWD"), kYes},
        {"", kYes},
        {GdbServerCommandLine(folder.File("missing server" QMX_EXE_SUFFIX), "SWD"), kYes},
        {GdbServerCommandLine(folder.File("missing folder") + "/server" QMX_EXE_SUFFIX, "SWD"), kYes},
        // A folder: "not found" or "access denied", as the system sees it.
        {GdbServerCommandLine(folder.path().string(), "SWD"), kEither},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine);
        plat::Process process;
        plat::StartFailure failure;
        EXPECT_FALSE(StartGdbServer(c.commandLine, &process, &failure));
        EXPECT_FALSE(process);
        if (c.notFound != kEither) {
            EXPECT_EQ(failure.notFound, c.notFound == kYes);
        }
        EXPECT_NE(failure.code, 0u);
        EXPECT_FALSE(failure.text.empty());
    }
}

// Ends a stand-in server that a failed check left running.
struct ServerStopper {
    fs::path folder;
    ~ServerStopper() {
        if (fs::exists(folder / "ended.txt")) return;
        WriteBytes(folder / "stop.txt", "");
        WaitForFile(folder / "ended.txt", kProcessWaitMs);
    }
};

TEST_F(GdbServerTest, PathWithBlanksStartsExactlyThatProgram) {
    ScratchFolder folder;
    const fs::path serverFolder = folder.path() / "gdb server";
    const std::string server = PlaceStandIn(QMX_GDB_STANDIN, serverFolder / ("JLinkGDBServer" QMX_EXE_SUFFIX));
    // Where the first blank-separated prefix of the unquoted line points.
    const std::string decoy = PlaceStandIn(QMX_JFLASH_STANDIN, folder.path() / ("gdb" QMX_EXE_SUFFIX));

    // The hazard is real here: unquoted, the line starts the decoy.
    {
        plat::Process p = plat::StartProcess((server + " -if SWD").c_str());
        ASSERT_TRUE(p);
        ASSERT_EQ(plat::WaitOne(p.handle(), kProcessWaitMs), 0);
        Lines decoyLine = RecordedCommandLine(folder.path());
        ASSERT_FALSE(decoyLine.empty());
        EXPECT_EQ(fs::path(decoyLine[0]).filename().string().substr(0, 3), "gdb");
        EXPECT_EQ(fs::path(decoyLine[0]).parent_path(), folder.path());
        fs::remove(folder.path() / "cmdline.txt");
    }

    ServerStopper stopper{serverFolder};
    plat::Process started;
    ASSERT_TRUE(StartGdbServer(GdbServerCommandLine(server, "SWD"), &started));
    ASSERT_TRUE(WaitForFile(serverFolder / "cmdline.txt", kProcessWaitMs));
    EXPECT_EQ(RecordedCommandLine(serverFolder), (Lines{server, "-if", "SWD"}));
    EXPECT_FALSE(fs::exists(folder.path() / "cmdline.txt"));
    EXPECT_FALSE(started.Ended());
}

TEST_F(GdbServerTest, OptionsAfterTheProgramPathReachTheServer) {
    ScratchFolder folder;
    const fs::path serverFolder = folder.path() / "gdb server";
    const std::string server = PlaceStandIn(QMX_GDB_STANDIN, serverFolder / ("JLinkGDBServer" QMX_EXE_SUFFIX));
    ServerStopper stopper{serverFolder};
    ASSERT_TRUE(StartGdbServer(GdbServerCommandLine(server + " -device CHIP1", "SWD")));
    ASSERT_TRUE(WaitForFile(serverFolder / "cmdline.txt", kProcessWaitMs));
    EXPECT_EQ(RecordedCommandLine(serverFolder), (Lines{server, "-device", "CHIP1", "-if", "SWD"}));
}

}  // namespace
