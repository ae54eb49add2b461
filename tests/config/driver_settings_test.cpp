// Driver settings of section "main" and the monitor lines of the init script.
#include <gtest/gtest.h>

#include "config/driver_settings.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

using Commands = std::vector<std::string>;

// The settings and init commands are read through free functions, so they live outside the fixture
// and carry over from one load to the next. Tests that check what a load resets or leaves alone
// call LoadReference first.
class DriverSettingsTest : public ::testing::Test {
protected:
    // A known state to compare against: a successful load with every key.
    void LoadReference() {
        // The script must exist before the load, which reads it through initpath.
        WriteBytes(folder.path() / "ref.gdb", "monitor reference\n");
        // A failing ASSERT in a helper leaves the helper, not the test that called it; the test
        // runs on and ExpectReference then reports the differences.
        ASSERT_TRUE(LoadDriverSettings(("[main]\ngsaddr=ref:1\ngspath=/ref/server\niftype=SWD\ninitpath=" +
                                        folder.File("ref.gdb") + "\nusejflash=1\njflashpath=/ref/jflash\n"
                                        "jflashfile=/ref/board.jflash\n").c_str()));
    }

    void ExpectReference() {
        const DriverSettings& s = CurrentDriverSettings();
        EXPECT_EQ(s.gsaddr, "ref:1");
        EXPECT_EQ(s.gspath, "/ref/server");
        EXPECT_EQ(s.iftype, "SWD");
        EXPECT_TRUE(s.useJFlash);
        EXPECT_EQ(s.jflashpath, "/ref/jflash");
        EXPECT_EQ(s.jflashfile, "/ref/board.jflash");
        EXPECT_EQ(InitCommands(), Commands{"monitor reference"});
    }

    ScratchFolder folder;
};

TEST_F(DriverSettingsTest, KeepsEveryKey) {
    LoadReference();
    ExpectReference();
}

TEST_F(DriverSettingsTest, FailedLoadChangesNothingAndReadsNoScript) {
    LoadReference();
    WriteBytes(folder.path() / "other.gdb", "monitor other\n");
    // Names a readable script with another command, so a load that read the script before refusing
    // the text would show up in InitCommands.
    const std::string otherScript = "initpath=" + folder.File("other.gdb") + "\n";
    // None of these gives a non-blank gsaddr in "main": the value is empty or blank, the key
    // stands before the section or in another one, the section or key differs in case, or the text
    // is empty.
    const std::vector<std::string> failing = {
        "[main]\ngsaddr=\n" + otherScript + "gspath=/x\n",
        "[main]\ngsaddr=   \t\n" + otherScript,
        "gsaddr=localhost:2331\n[main]\n" + otherScript,
        "[other]\ngsaddr=localhost:2331\n[main]\n" + otherScript,
        "[Main]\ngsaddr=localhost:2331\n" + otherScript,
        "[main]\nGSADDR=localhost:2331\n" + otherScript,
        "",
    };
    // The reference is not loaded again between the texts, so it has to survive the whole series
    // of failures.
    for (const std::string& text : failing) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(LoadDriverSettings(text.c_str()));
        ExpectReference();
    }
    // Apart from the list because a std::string cannot hold a null pointer.
    EXPECT_FALSE(LoadDriverSettings(nullptr));
    ExpectReference();
}

TEST_F(DriverSettingsTest, DefaultsForMissingKeys) {
    // Sets other values first, so the defaults below show that a load resets missing keys and does
    // not merely find them untouched.
    LoadReference();
    ASSERT_TRUE(LoadDriverSettings("[main]\ngsaddr=localhost:2331\n"));
    const DriverSettings& s = CurrentDriverSettings();
    EXPECT_EQ(s.gsaddr, "localhost:2331");
    EXPECT_EQ(s.gspath, "");
    EXPECT_EQ(s.iftype, "JTAG");
    EXPECT_FALSE(s.useJFlash);
    EXPECT_FALSE(s.liveWatch);
    EXPECT_EQ(s.jflashpath, "");
    EXPECT_EQ(s.jflashfile, "");
    // A load without initpath also drops the commands of the earlier script.
    EXPECT_TRUE(InitCommands().empty());
}

TEST_F(DriverSettingsTest, InterfaceType) {
    // An empty iftype counts as a missing one and gives the default.
    ASSERT_TRUE(LoadDriverSettings("[main]\ngsaddr=a:1\niftype=\n"));
    EXPECT_EQ(CurrentDriverSettings().iftype, "JTAG");
    ASSERT_TRUE(LoadDriverSettings("[main]\ngsaddr=a:1\niftype=SWD\n"));
    EXPECT_EQ(CurrentDriverSettings().iftype, "SWD");
}

TEST_F(DriverSettingsTest, SwitchesOnlyForExactlyOne) {
    // Blanks around the value are ignored, then the text must be exactly "1". "01" would pass a
    // numeric comparison and "11" a check of the first character.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1", true}, {" 1", true}, {"1\t\r", true}, {"yes", false}, {"01", false},
        {"true", false}, {"0", false}, {"", false}, {"11", false},
    };
    for (const char* key : {"usejflash", "livewatch"}) {
        for (const auto& [value, on] : cases) {
            SCOPED_TRACE(std::string(key) + "=" + value);
            ASSERT_TRUE(LoadDriverSettings(("[main]\ngsaddr=a:1\n" + std::string(key) + "=" + value + "\n").c_str()));
            const DriverSettings& s = CurrentDriverSettings();
            EXPECT_EQ(std::string(key) == "usejflash" ? s.useJFlash : s.liveWatch, on);
            // The text sets one switch, so the other must stay off; this catches a key stored in
            // the wrong field.
            EXPECT_FALSE(std::string(key) == "usejflash" ? s.liveWatch : s.useJFlash);
        }
    }
    // Only in section "main".
    ASSERT_TRUE(LoadDriverSettings("[main]\ngsaddr=a:1\n[other]\nlivewatch=1\n"));
    EXPECT_FALSE(CurrentDriverSettings().liveWatch);
}

TEST_F(DriverSettingsTest, ScriptGivesItsMonitorLinesInOrder) {
    // Ten lines, four kept. Leading blanks go, the case must match, and "monitor" must open the
    // line, so the commented one is dropped. It is a plain prefix: "monitorclear" and a bare
    // "monitor" count, "monito" is too short.
    WriteBytes(folder.path() / "init.gdb",
               "  monitor reset\n\tmonitor halt\nMonitor go\n# monitor clear\nMONITOR x\nmonitor\n"
               "target remote :2331\n   \t\n monitorclear\nmonito\n");
    ReadInitScript(folder.File("init.gdb"));
    EXPECT_EQ(InitCommands(), (Commands{"monitor reset", "monitor halt", "monitor", "monitorclear"}));
}

TEST_F(DriverSettingsTest, CrLfScriptAndLastLineWithoutLineFeed) {
    // The carriage return belongs to the line end and goes, but the blank before it in "4000 "
    // stays. The empty line gives no command, and the last line counts without a line feed.
    WriteBytes(folder.path() / "crlf.gdb", "monitor reset\r\n\r\n  monitor speed 4000 \r\nmonitor go");
    ReadInitScript(folder.File("crlf.gdb"));
    EXPECT_EQ(InitCommands(), (Commands{"monitor reset", "monitor speed 4000 ", "monitor go"}));
}

TEST_F(DriverSettingsTest, SecondLoadSeesTheEditedScriptOnly) {
    const fs::path script = folder.path() / "init.gdb";
    const std::string text = "[main]\ngsaddr=a:1\ninitpath=" + folder.File("init.gdb") + "\n";
    WriteBytes(script, "monitor one\nmonitor two\n");
    ASSERT_TRUE(LoadDriverSettings(text.c_str()));
    EXPECT_EQ(InitCommands(), (Commands{"monitor one", "monitor two"}));
    // Same path, new content: the single command expected below rules out both a cached script and
    // commands appended to the old two.
    WriteBytes(script, "monitor three\n");
    ASSERT_TRUE(LoadDriverSettings(text.c_str()));
    EXPECT_EQ(InitCommands(), Commands{"monitor three"});
}

TEST_F(DriverSettingsTest, UnreadableScriptsGiveNoCommands) {
    fs::create_directory(folder.path() / "a folder");
    const std::vector<std::string> paths = {"", folder.File("a folder"), folder.File("missing.gdb")};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Loaded anew for each path, so there is a command that the next load has to remove.
        LoadReference();
        // The load itself succeeds: a script that cannot be read does not make the settings fail.
        ASSERT_TRUE(LoadDriverSettings(("[main]\ngsaddr=a:1\ninitpath=" + path + "\n").c_str()));
        EXPECT_TRUE(InitCommands().empty());
    }
}

TEST_F(DriverSettingsTest, ScriptPathIsCodePage936) {
    // The driver gets "测试 init.gdb" as GBK bytes; on Windows the file name is
    // the same text, on POSIX the file name is those bytes.
    const std::string gbkName = "\xB2\xE2\xCA\xD4 init.gdb";
    // The separator is a compile-time constant of the platform's path type, so it tells Windows
    // from POSIX without a macro; both branches below still have to compile everywhere.
    constexpr bool kWindowsNames = fs::path::preferred_separator == '\\';
    const fs::path file = kWindowsNames ? folder.path() / fs::u8path(u8"\u6d4b\u8bd5 init.gdb")
                                        : folder.path() / fs::path(gbkName);
    WriteBytes(file, "monitor chinese\n");
    // Makes sure the file has the intended name, so that a failure further down points to
    // ReadInitScript and not to the setup.
    ASSERT_TRUE(fs::exists(file));
    // Joined as plain strings, so the GBK bytes reach the function unchanged and take no
    // conversion through fs::path.
    ReadInitScript((folder.path().string() + std::string(1, fs::path::preferred_separator)) + gbkName);
    EXPECT_EQ(InitCommands(), Commands{"monitor chinese"});
}

// What editors write: with a byte-order mark (Notepad's "UTF-8" and
// "Unicode"), or without one in GBK or UTF-8. No command is lost, and the
// commands keep the text as written.
TEST_F(DriverSettingsTest, ScriptsAsEditorsWriteThem) {
    // Splits each unit by shifts, so the bytes do not depend on the machine's own order: 'm'
    // (0x006D) becomes 6D 00 little-endian and 00 6D big-endian.
    const auto utf16 = [](const std::u16string& text, bool bigEndian) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t c : text) {
            const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
            // The braces build a string of exactly two characters; a C string would end at the
            // zero byte that every ASCII character has here.
            bytes += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    // The expected commands of the UTF-16 cases are UTF-8, so that text is converted, while the
    // unmarked UTF-8 line comes back byte for byte. The GBK bytes stand in a comment line and must
    // not disturb the command after it.
    const struct {
        const char* name;
        std::string bytes;
        Commands commands;
    } cases[] = {
        {"UTF-8 with its mark", "\xEF\xBB\xBFmonitor reset\r\nmonitor halt\r\n", {"monitor reset", "monitor halt"}},
        {"UTF-8 mark before blanks", "\xEF\xBB\xBF  monitor reset\n", {"monitor reset"}},
        {"UTF-8 without a mark", u8"monitor flash device = 芯片\n", {u8"monitor flash device = 芯片"}},
        {"GBK", "# \xB8\xB4\xCE\xBB\nmonitor reset\n", {"monitor reset"}},
        {"UTF-16 little-endian", utf16(u"monitor reset\r\nmonitor 芯片\r\n", false), {"monitor reset", u8"monitor 芯片"}},
        {"UTF-16 big-endian", utf16(u"monitor halt\n", true), {"monitor halt"}},
        {"a mark alone", "\xEF\xBB\xBF", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file and replaces the previous commands. The mark alone
        // comes last, after a case that left one, so its empty list shows a real reset.
        WriteBytes(folder.path() / "init.jlink", c.bytes);
        ReadInitScript(folder.File("init.jlink"));
        EXPECT_EQ(InitCommands(), c.commands);
    }
}

// A value with brackets (a folder named "[backup]") is a value: the script
// in that folder is read and the keys after it are kept.
TEST_F(DriverSettingsTest, AScriptPathWithBracketsKeepsTheKeysAfterIt) {
    WriteBytes(folder.path() / "fw [backup]" / "init.jlink", "monitor reset\n");
    // The order of the keys is the point: if the initpath line were taken for a section header,
    // livewatch and gsaddr after it would fall outside "main" and the load would fail for want of
    // gsaddr.
    ASSERT_TRUE(LoadDriverSettings(("[main]\ninitpath=" + folder.File("fw [backup]/init.jlink") +
                                    "\nlivewatch=1\ngsaddr=localhost:2331\n").c_str()));
    EXPECT_EQ(CurrentDriverSettings().gsaddr, "localhost:2331");
    EXPECT_TRUE(CurrentDriverSettings().liveWatch);
    EXPECT_EQ(InitCommands(), Commands{"monitor reset"});
}

}  // namespace
