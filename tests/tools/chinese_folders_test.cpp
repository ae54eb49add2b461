// Server, initialisation script, J-Flash ARM and its project in folders with
// blanks, brackets and Chinese characters: the same settings work whatever
// the system's ANSI code page (the tests run under Wine with code page 936
// and with 1252; QMX_EXPECT_ACP names the one a run must have).
#include <gtest/gtest.h>

#include <cstdlib>

#include "driver/operations.h"
#include "driver/session.h"
#include "config/driver_settings.h"
#include "platform/net.h"
#include "platform/program_identity.h"
#include "tests/support/fake_target.h"
#include "tests/support/listwin.h"
#include "tests/tools/standin_files.h"
#include "tools/gdb_server.h"

namespace {

namespace fs = std::filesystem;


fs::path U8(const char* text) { return fs::u8path(text); }

TEST(ChineseFolders, TheCodePageIsTheOneAsked) {
    const char* expected = std::getenv("QMX_EXPECT_ACP");
    if (!expected) GTEST_SKIP() << "no code page asked for (QMX_EXPECT_ACP)";
    EXPECT_EQ(plat::AnsiCodePage(), static_cast<uint32_t>(std::atoi(expected)));
}

TEST(ChineseFolders, ServerScriptJFlashAndProjectWork) {
    const std::string kBom = "\xEF\xBB\xBF";
    const struct {
        const char* name;
        bool utf8Project;  // J-Flash ARM writes code page 936; an edited copy may be UTF-8
    } cases[] = {{"project in code page 936", false}, {"project in UTF-8", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const fs::path root = scratch.path() / U8(u8"固件 工具 [备份]");
        FakeTarget target;
        const uint16_t port = UnusedPort();

        const fs::path serverFolder = root / U8(u8"GDB 服务器");
        const std::string server =
            PlaceStandIn(QMX_GDB_STANDIN, serverFolder / ("JLinkGDBServer" QMX_EXE_SUFFIX));
        const fs::path jflashFolder = root / U8(u8"J-Flash 工具");
        const std::string jflash = PlaceStandIn(QMX_JFLASH_STANDIN, jflashFolder / ("JFlashARM" QMX_EXE_SUFFIX));
        WriteBytes(jflashFolder / "exit_code.txt", "0");

        const fs::path data = root / U8(u8"固件 文件") / "app.bin";
        WriteBytes(data, "firmware");
        const fs::path project = root / U8(u8"工程 文件") / U8(u8"板子 一.jflash");
        const std::string currentFile = c.utf8Project ? data.u8string() : DriverText(data);
        WriteBytes(project, (c.utf8Project ? kBom : "") + "[GENERAL]\r\nCurrentFile=" + currentFile +
                                "\r\nDataFileSAddr=0x08000000\r\n");

        // Notepad's UTF-8, with its mark, and a Chinese comment.
        const fs::path script = root / U8(u8"脚本 [备份]") / "init.jlink";
        WriteBytes(script, kBom + u8"monitor reset\r\n# 复位后停住\r\nmonitor halt\r\n");

        const std::string settings = "[main]\r\ngsaddr=127.0.0.1:" + std::to_string(port) + "\r\ngspath=" + server +
                                     " -port " + std::to_string(port) + " -relay 127.0.0.1:" +
                                     std::to_string(target.port()) + "\r\niftype=SWD\r\ninitpath=" +
                                     DriverText(script) + "\r\nusejflash=1\r\njflashpath=" + jflash +
                                     "\r\njflashfile=" + DriverText(project) + "\r\nlivewatch=1\r\n";
        ListWinCapture listWin;
        SessionParams params{};
        params.settingsText = settings.c_str();
        ASSERT_EQ(0, OpenSession(&params)) << [&] {
            std::string all;
            for (const std::string& m : listWin.Messages()) all += "  " + m + "\n";
            return all;
        }();
        EXPECT_TRUE(CurrentDriverSettings().liveWatch) << "a key after a value with brackets";

        // J-Flash ARM got the project and its data file, with the address.
        EXPECT_EQ(RecordedCommandLine(jflashFolder),
                  (std::vector<std::string>{(jflashFolder / ("JFlashARM" QMX_EXE_SUFFIX)).u8string(),
                                            "-openprj" + project.u8string(),
                                            "-open" + data.u8string() + ",0x08000000", "-auto", "-exit"}));
        // The server is the stand-in of that folder, and every command of
        // the script reached the target.
        const std::vector<std::string> serverLine = RecordedCommandLine(serverFolder);
        ASSERT_FALSE(serverLine.empty());
        EXPECT_EQ(serverLine.front(), (serverFolder / ("JLinkGDBServer" QMX_EXE_SUFFIX)).u8string());
        EXPECT_TRUE(target.Received("qRcmd,7265736574"));  // reset
        EXPECT_TRUE(target.Received("qRcmd,68616c74"));    // halt

        EXPECT_EQ(0, CloseSession());
        EXPECT_TRUE(WaitForFile(serverFolder / "ended.txt", kProcessWaitMs));
        EXPECT_EQ(ReadBytes(serverFolder / "ended.txt"), "closed\n");
    }
}

}  // namespace
