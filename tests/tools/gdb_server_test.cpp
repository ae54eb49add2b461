// Finding, starting and closing the GDB server through its window.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "tests/tools/standin_files.h"
#include "tools/gdb_server.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const char* const kServerTitle = "SEGGER J-Link GDB Server V7.94e - Terminal output";

// A fatal assertion needs a void function, so this only records the failure; callers assert the
// pointer before using it.
std::unique_ptr<plat::HostWindow> OpenWindow(const std::string& title) {
    auto w = plat::HostWindow::Create(title, {});
    EXPECT_TRUE(w);
    return w;
}

// The windows in the order the window search meets them.
std::vector<plat::WindowHandle> InSearchOrder(plat::WindowHandle a, plat::WindowHandle b) {
    std::vector<plat::WindowHandle> order;
    plat::EnumTopLevelWindows([&](plat::WindowHandle w) {
        if (w == a || w == b) order.push_back(w);
        return true;
    });
    return order;
}

class GdbServerTest : public ::testing::Test {
protected:
    // The handle is a global that outlives a test. One left by an earlier test would be kept by
    // the next search, so it is cleared on both sides.
    void SetUp() override { g_hGdbServerWnd = nullptr; }
    void TearDown() override { g_hGdbServerWnd = nullptr; }
};

// The two long titles pin the limit: 103 characters plus the 24 of the marker make 127, which
// still matches, while 104 push the marker's last character to position 128.
TEST_F(GdbServerTest, MarkerIsACaseSensitiveSubstringOfTheTitlesFirst127Characters) {
    const std::string marker = GDB_SERVER_TITLE_MARKER;
    const std::vector<std::pair<std::string, bool>> cases = {
        {kServerTitle, true},
        {marker, true},
        {"My " + marker + " copy", true},
        {"segger j-link gdb server v7.94e - terminal output", false},
        {"SEGGER J-Link GDB server V7.94e", false},
        {"SEGGER J-Link GDB", false},
        {"", false},
        {std::string(103, 'x') + marker, true},   // ends at the 127th character
        {std::string(104, 'x') + marker, false},  // its last character is cut
    };
    for (const auto& [title, matches] : cases) {
        SCOPED_TRACE(title);
        // The window lives for one round only, so a search never meets the title of an earlier
        // case.
        auto w = OpenWindow(title);
        ASSERT_TRUE(w);
        // Without this a match from the round before would stay set, since a search does not
        // replace a handle.
        g_hGdbServerWnd = nullptr;
        FindGdbServerWindow();
        EXPECT_EQ(g_hGdbServerWnd, matches ? w->handle() : nullptr);
    }
}

// Separates the two ways of looking: FindGdbServerWindow() leaves a set handle alone even when its
// window is gone, while GdbServerIsRunning() notices the dead window and searches again.
TEST_F(GdbServerTest, TwoWindowsOnlyTheFirstIsRememberedAndClosed) {
    auto a = OpenWindow(kServerTitle);
    auto b = OpenWindow("SEGGER J-Link GDB Server V6.10 - second");
    ASSERT_TRUE(a && b);
    // The order of creation need not be the order of the search, so the roles of the two windows
    // are taken from the enumeration itself.
    std::vector<plat::WindowHandle> order = InSearchOrder(a->handle(), b->handle());
    ASSERT_EQ(order.size(), 2u);
    plat::HostWindow* first = order[0] == a->handle() ? a.get() : b.get();
    plat::HostWindow* second = first == a.get() ? b.get() : a.get();

    FindGdbServerWindow();
    EXPECT_EQ(g_hGdbServerWnd, first->handle());
    CloseGdbServer();
    EXPECT_TRUE(first->closed());
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(g_hGdbServerWnd, first->handle());  // closing does not forget it

    // Now stale: a search keeps it, the start check replaces it.
    FindGdbServerWindow();
    EXPECT_EQ(g_hGdbServerWnd, first->handle());
    EXPECT_TRUE(GdbServerIsRunning());
    EXPECT_EQ(g_hGdbServerWnd, second->handle());
}

TEST_F(GdbServerTest, SearchKeepsAHandleAlreadySet) {
    auto a = OpenWindow(kServerTitle);
    auto b = OpenWindow(kServerTitle);
    ASSERT_TRUE(a && b);
    // A search from an empty handle would find the first window, so starting from the last one
    // shows that the handle was kept and not found anew.
    plat::WindowHandle last = InSearchOrder(a->handle(), b->handle()).back();
    g_hGdbServerWnd = last;
    FindGdbServerWindow();
    EXPECT_EQ(g_hGdbServerWnd, last);
    EXPECT_TRUE(GdbServerIsRunning());
    EXPECT_EQ(g_hGdbServerWnd, last);
}

// With a single window there is no replacement to find, so the check has to leave the handle null
// instead of moving it to another server.
TEST_F(GdbServerTest, StaleHandleIsEmptiedByTheNextStartCheck) {
    auto w = OpenWindow(kServerTitle);
    ASSERT_TRUE(w);
    EXPECT_TRUE(GdbServerIsRunning());
    ASSERT_EQ(g_hGdbServerWnd, w->handle());
    CloseGdbServer();
    EXPECT_TRUE(w->closed());
    EXPECT_EQ(g_hGdbServerWnd, w->handle());
    EXPECT_FALSE(plat::IsWindowValid(g_hGdbServerWnd));
    CloseGdbServer();  // a stale handle is ignored
    EXPECT_FALSE(GdbServerIsRunning());
    EXPECT_EQ(g_hGdbServerWnd, nullptr);
}

// The handle is empty before both closes: the first finds no window and leaves it so, the second
// has to find the window itself before closing it.
TEST_F(GdbServerTest, CloseSearchesFirstAndDoesNothingWithoutAServer) {
    CloseGdbServer();
    EXPECT_EQ(g_hGdbServerWnd, nullptr);
    auto w = OpenWindow(kServerTitle);
    ASSERT_TRUE(w);
    CloseGdbServer();
    EXPECT_EQ(g_hGdbServerWnd, w->handle());
    EXPECT_TRUE(w->closed());
}

TEST_F(GdbServerTest, CommandLineQuotesTheProgramFoundInThePath) {
    ScratchFolder folder;
    // The blank in the folder name makes the quotes matter. An empty file is enough, since the
    // program is only looked for here and not run.
    const std::string program = folder.File("J Link/JLinkGDBServer" QMX_EXE_SUFFIX);
    WriteBytes(program, "");
    // The interface option goes after whatever the path holds, and an empty interface type becomes
    // JTAG. A folder is no program, so its path stays unquoted even though it exists.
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

TEST_F(GdbServerTest, RefusedStartsReturnFalseWithoutSearching) {
    ScratchFolder folder;
    // A window that would match is open throughout, so the handle still being null at the end
    // proves that no refused start went on to search.
    auto w = OpenWindow(kServerTitle);
    ASSERT_TRUE(w);
    // In turn: a line with options but no program, an empty line, a program that does not exist,
    // and a folder in place of a program.
    EXPECT_FALSE(StartGdbServer(GdbServerCommandLine("", "SWD")));
    EXPECT_FALSE(StartGdbServer(""));
    EXPECT_FALSE(StartGdbServer(GdbServerCommandLine(folder.File("missing server" QMX_EXE_SUFFIX), "SWD")));
    EXPECT_FALSE(StartGdbServer(GdbServerCommandLine(folder.path().string(), "SWD")));
    EXPECT_EQ(g_hGdbServerWnd, nullptr);
}

TEST_F(GdbServerTest, StartSearchesOnceRightAway) {
    ScratchFolder folder;
    std::string program = PlaceStandIn(QMX_JFLASH_STANDIN, folder.path() / ("quick" QMX_EXE_SUFFIX));
    // Opened before the start, because the search follows the start at once and is not repeated
    // for a window that appears later.
    auto w = OpenWindow(kServerTitle);
    ASSERT_TRUE(w);
    EXPECT_TRUE(StartGdbServer(GdbServerCommandLine(program, "SWD")));
    EXPECT_EQ(g_hGdbServerWnd, w->handle());
    // The handle belongs to this test's own window and says nothing about the process; the
    // recorded command line shows that the program really ran.
    EXPECT_TRUE(WaitForFile(folder.path() / "cmdline.txt", kProcessWaitMs));
}

// Ends a stand-in server that a failed check left running.
struct ServerStopper {
    fs::path folder;
    ~ServerStopper() {
        // A server that has already ended needs no request. Otherwise stop.txt asks it to end, and
        // the wait keeps the folder in place while it does.
        if (fs::exists(folder / "ended.txt")) return;
        WriteBytes(folder / "stop.txt", "");
        WaitForFile(folder / "ended.txt", kProcessWaitMs);
    }
};

// A new server needs time to open its window, and the start searches only once, so the check is
// repeated every 100 ms. Success leaves the handle in g_hGdbServerWnd.
bool WaitUntilRunning() {
    uint64_t end = plat::MonotonicMs() + kProcessWaitMs;
    while (!GdbServerIsRunning()) {
        if (plat::MonotonicMs() >= end) return false;
        plat::SleepMs(100);
    }
    return true;
}

TEST_F(GdbServerTest, PathWithBlanksStartsExactlyThatProgram) {
    ScratchFolder folder;
    const fs::path serverFolder = folder.path() / "gdb server";
    // Unquoted, "DIR/gdb server/JLinkGDBServer -if SWD" can be cut at its first blank, which makes
    // "DIR/gdb" the program and the remainder its arguments.
    const std::string server = PlaceStandIn(QMX_GDB_STANDIN, serverFolder / ("JLinkGDBServer" QMX_EXE_SUFFIX));
    // Where the first blank-separated prefix of the unquoted line points.
    const std::string decoy = PlaceStandIn(QMX_JFLASH_STANDIN, folder.path() / ("gdb" QMX_EXE_SUFFIX));

    // The hazard is real here: unquoted, the line starts the decoy.
    {
        plat::Handle p = plat::StartProcess((server + " -if SWD").c_str());
        ASSERT_TRUE(p);
        ASSERT_EQ(plat::WaitOne(p, kProcessWaitMs), 0);
        Lines decoyLine = RecordedCommandLine(folder.path());
        ASSERT_FALSE(decoyLine.empty());
        // Only the first three characters are compared, so the name passes with or without an
        // executable suffix.
        EXPECT_EQ(fs::path(decoyLine[0]).filename().string().substr(0, 3), "gdb");
        EXPECT_EQ(fs::path(decoyLine[0]).parent_path(), folder.path());
        // Removed so that a new file here could only come from the second start having run the
        // decoy too.
        fs::remove(folder.path() / "cmdline.txt");
    }

    // Declared after the scratch folder and so destroyed before it: the folder still exists when
    // the stop request is written.
    ServerStopper stopper{serverFolder};
    ASSERT_TRUE(StartGdbServer(GdbServerCommandLine(server, "SWD")));
    ASSERT_TRUE(WaitForFile(serverFolder / "cmdline.txt", kProcessWaitMs));
    // The path arrives as one argument despite its blank, without the quotes.
    EXPECT_EQ(RecordedCommandLine(serverFolder), (Lines{server, "-if", "SWD"}));
    EXPECT_FALSE(fs::exists(folder.path() / "cmdline.txt"));

    // From here on the test has to see and close a window that belongs to another process.
    if (!kSystemWideWindows) return;  // the stopper ends it
    ASSERT_TRUE(WaitUntilRunning());
    // Kept in a local because the last start check empties the global.
    plat::WindowHandle w = g_hGdbServerWnd;
    // Room for 127 characters and the terminator, the same length the title search looks at.
    char title[128];
    plat::GetWindowTitle(w, title, sizeof title);
    EXPECT_STREQ(title, kServerTitle);
    CloseGdbServer();
    // The server closes in its own process and time, so its window is checked only after it has
    // reported its end.
    ASSERT_TRUE(WaitForFile(serverFolder / "ended.txt", kProcessWaitMs));
    EXPECT_EQ(ReadBytes(serverFolder / "ended.txt"), "closed\n");
    EXPECT_EQ(g_hGdbServerWnd, w);
    EXPECT_FALSE(plat::IsWindowValid(w));
    EXPECT_FALSE(GdbServerIsRunning());
    EXPECT_EQ(g_hGdbServerWnd, nullptr);
}

TEST_F(GdbServerTest, OptionsAfterTheProgramPathReachTheServer) {
    ScratchFolder folder;
    const fs::path serverFolder = folder.path() / "gdb server";
    const std::string server = PlaceStandIn(QMX_GDB_STANDIN, serverFolder / ("JLinkGDBServer" QMX_EXE_SUFFIX));
    ServerStopper stopper{serverFolder};
    ASSERT_TRUE(StartGdbServer(GdbServerCommandLine(server + " -device CHIP1", "SWD")));
    ASSERT_TRUE(WaitForFile(serverFolder / "cmdline.txt", kProcessWaitMs));
    // Options typed after the path stay outside the quotes and arrive as separate arguments, ahead
    // of the interface option.
    EXPECT_EQ(RecordedCommandLine(serverFolder), (Lines{server, "-device", "CHIP1", "-if", "SWD"}));
    if (!kSystemWideWindows) return;  // the stopper ends it
    ASSERT_TRUE(WaitUntilRunning());
    CloseGdbServer();
    // Once this file exists the stopper has nothing left to do.
    ASSERT_TRUE(WaitForFile(serverFolder / "ended.txt", kProcessWaitMs));
}

}  // namespace
