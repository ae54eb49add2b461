// Bad input from the host's side: huge and odd settings texts, overlong
// addresses and paths, init scripts that are huge or not files, and null
// pointers where the interface allows them. Each gets its documented result;
// nothing crashes or writes outside its buffer (the sanitizer builds check
// the second half).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/driver_settings.h"
#include "config/settings_store.h"
#include "driver/operations.h"
#include "driver/session_state.h"
#include "platform/net.h"
#include "tests/support/fake_target.h"
#include "tests/support/listwin.h"
#include "tests/support/scratch_folder.h"
#include "ui/editor_request.h"

namespace {

// A literal's bytes, NUL bytes inside it included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

int32_t OpenWith(const std::string& settings) {
    SessionParams params{};
    params.settingsText = settings.c_str();
    return OpenSession(&params);
}

std::string MainSection(const std::string& gsaddr, const std::string& more = "") {
    return "[main]\r\ngsaddr=" + gsaddr + "\r\n" + more;
}

class BadInput : public ::testing::Test {
protected:
    void TearDown() override { CloseSession(); }
    ScratchFolder folder_;
};

}  // namespace

TEST_F(BadInput, SettingsTextOfOneMebibyte) {
    FakeTarget target;
    std::string text = MainSection(target.Address(), "iftype=SWD\r\n");
    // Sections and keys by the thousand, comments and lines without "=".
    for (int i = 0; text.size() < (1u << 20); ++i) {
        text += "[s" + std::to_string(i % 97) + "]\r\nkey" + std::to_string(i) + "=" + std::string(i % 200, 'v') +
                "\r\n;comment\r\nno equals sign\r\n";
    }
    SettingsMap map;
    ParseSettingsText(map, text);
    EXPECT_EQ(98u, map.size());
    std::string written;
    FormatSettingsText(map, written);
    SettingsMap again;
    ParseSettingsText(again, written);
    EXPECT_EQ(map, again);
    ASSERT_EQ(0, OpenWith(text));
    EXPECT_EQ("SWD", CurrentDriverSettings().iftype);
}

TEST_F(BadInput, SettingsTextWithNulBytes) {
    // The host's text is a C string: what follows its first NUL is not read.
    FakeTarget target;
    std::string text = MainSection(target.Address());
    text += Bytes("iftype=SWD\0iftype=JTAG\r\n[main]\r\ngsaddr=elsewhere:1\r\n");
    EXPECT_EQ(0, OpenWith(text));
    EXPECT_EQ("SWD", CurrentDriverSettings().iftype);
    EXPECT_EQ(target.Address(), CurrentDriverSettings().gsaddr);
    CloseSession();
    EXPECT_EQ(151, OpenWith(Bytes("\0[main]\r\ngsaddr=x:1\r\n")));

    // The store itself keeps every byte, and writes keys and values up to
    // their first NUL.
    SettingsMap map;
    ParseSettingsText(map, Bytes("[a\0b]\nk\0ey=va\0lue\n"));
    ASSERT_EQ(1u, map.count(Bytes("a\0b")));
    std::string written;
    FormatSettingsText(map, written);
    EXPECT_EQ(Bytes("[a\0b]\r\nk=va\r\n"), written);
}

TEST_F(BadInput, SettingsTextWithCarriageReturnsOnly) {
    // A lone carriage return ends no line: the whole text is one header line
    // and the key after it is never read.
    const std::string text = "[main]\rgsaddr=127.0.0.1:2331\riftype=SWD\r";
    SettingsMap map;
    ParseSettingsText(map, text);
    ASSERT_EQ(1u, map.size());
    EXPECT_TRUE(map["main"].empty());
    FakeTarget target;
    EXPECT_EQ(151, OpenWith(text));
    EXPECT_EQ(0, target.connections());
}

TEST_F(BadInput, ValuesOfFiveThousandCharacters) {
    const std::string longValue(5000, 'v');
    SettingsMap map;
    ParseSettingsText(map, "[main]\r\ngspath=" + longValue + "\r\n" + longValue + "=x\r\n");
    EXPECT_EQ(longValue, GetSetting(map, "main", "gspath"));
    EXPECT_EQ("x", GetSetting(map, "main", longValue));
    std::string written;
    FormatSettingsText(map, written);
    EXPECT_EQ("[main]\r\ngspath=" + longValue + "\r\n" + longValue + "=x\r\n", written);

    ListWinCapture listWin;
    FakeTarget target;
    // An address whose host part does not fit the address record.
    EXPECT_EQ(276, OpenWith(MainSection(std::string(5000, 'h') + ":2331")));
    // A server program that cannot be started (for an address where nothing
    // listens yet, so that a start is needed), and the line that says so.
    uint16_t closedPort = 0;
    plat::SocketClose(plat::SocketListenLoopback(0, &closedPort));
    EXPECT_EQ(276, OpenWith(MainSection("127.0.0.1:" + std::to_string(closedPort), "gspath=/" + longValue + "\r\n")));
    bool named = false;
    for (const std::string& m : listWin.Messages()) named = named || m.find("GDB server") != std::string::npos;
    EXPECT_TRUE(named);
    // A flash programmer that does not exist.
    EXPECT_EQ(277, OpenWith(MainSection(target.Address(), "usejflash=1\r\njflashpath=/" + longValue +
                                                              "\r\njflashfile=/" + longValue + "\r\n")));
    EXPECT_STREQ("J-Flash ARM Does Not Exist\n", GetErrorText(277));
    // Long values of keys nobody reads change nothing.
    EXPECT_EQ(0, OpenWith(MainSection(target.Address(), "iftype=" + longValue + "\r\nother=" + longValue + "\r\n")));
    EXPECT_EQ(longValue, CurrentDriverSettings().iftype);
    EXPECT_EQ(1, target.connections());
}

TEST_F(BadInput, LongServerHostNames) {
    FakeTarget target;
    struct Case {
        size_t hostLength;
        int32_t result;
    } cases[] = {
        {300, 276},  // does not fit the 261-byte host field: not tried at all
        {261, 276},
        {260, 276},  // fits, but no such host
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostLength);
        EXPECT_EQ(c.result, OpenWith(MainSection(std::string(c.hostLength, 'h') + ":" +
                                                 std::to_string(target.port()))));
        EXPECT_EQ(nullptr, SessionState().serialCell);
    }
    EXPECT_EQ(0, target.connections());
}

TEST_F(BadInput, InitScriptOfAHundredThousandLines) {
    std::string script;
    for (int i = 0; i < 100000; ++i) {
        if (i % 1000 == 0)
            script += "  monitor speed " + std::to_string(i) + "\r\n";
        else
            script += "# comment line " + std::to_string(i) + " " + std::string(i % 80, 'c') + "\n";
    }
    WriteBytes(folder_.path() / "huge.gdb", script);
    ReadInitScript(folder_.File("huge.gdb"));
    ASSERT_EQ(100u, InitCommands().size());
    EXPECT_EQ("monitor speed 0", InitCommands().front());
    EXPECT_EQ("monitor speed 99000", InitCommands().back());

    FakeTarget target;
    ASSERT_EQ(0, OpenWith(MainSection(target.Address(), "initpath=" + folder_.File("huge.gdb") + "\r\n")));
    EXPECT_EQ(100u, target.CountPrefix("qRcmd,"));
}

TEST_F(BadInput, InitScriptThatIsAFolderOrHasAnOverlongCommand) {
    std::filesystem::create_directory(folder_.path() / "script.gdb");
    FakeTarget target;
    ASSERT_EQ(0, OpenWith(MainSection(target.Address(), "initpath=" + folder_.File("script.gdb") + "\r\n")));
    EXPECT_TRUE(InitCommands().empty());
    EXPECT_EQ(0u, target.CountPrefix("qRcmd,"));
    CloseSession();

    // A command far longer than any packet is not sent; the open reports it.
    WriteBytes(folder_.path() / "long.gdb", "monitor " + std::string(1 << 20, 'x') + "\nmonitor reset\n");
    EXPECT_EQ(278, OpenWith(MainSection(target.Address(), "initpath=" + folder_.File("long.gdb") + "\r\n")));
    EXPECT_EQ(0u, target.CountPrefix("qRcmd,"));
    EXPECT_STREQ("Remote Command Run Error.\n", GetErrorText(278));
}

TEST(BadInputEditor, OverlongEditorPathIsRefused) {
    EditorRequest record;
    record.fill(0xA5);
    EXPECT_FALSE(BuildEditorRequest("C:\\" + std::string(297, 'p'), &record));
    for (uint8_t b : record) ASSERT_EQ(0xA5, b);
    // The longest path that fits keeps its NUL.
    const std::string longest(EDITOR_REQUEST_SIZE - 1, 'p');
    ASSERT_TRUE(BuildEditorRequest(longest, &record));
    EXPECT_EQ(longest, DecodeEditorRequest(record.data(), record.size()));
    // A record without any NUL decodes to its size, never beyond.
    record.fill(0xFF);
    EXPECT_EQ(EDITOR_REQUEST_SIZE, DecodeEditorRequest(record.data(), record.size()).size());
}

TEST_F(BadInput, NullPointersWhereTheInterfaceAllowsThem) {
    // Before any session.
    FillDriverDescriptor(nullptr);
    EXPECT_EQ(129, OpenSession(nullptr));
    SessionParams params{};
    params.settingsText = nullptr;
    EXPECT_EQ(151, OpenSession(&params));
    EXPECT_EQ(262, ControlTarget(8, nullptr, nullptr));
    EXPECT_EQ(nullptr, GetErrorText(0));

    FakeTarget target;
    target.SetMemory(0x20000000, {1, 2, 3, 4});
    ASSERT_EQ(0, OpenWith(MainSection(target.Address())));
    ListWinCapture listWin;
    EXPECT_EQ(0, ReadMemoryBlocks(nullptr));
    EXPECT_EQ(0, WriteMemoryBlocks(nullptr));
    // A block without a buffer fails alone; the others are transferred.
    uint8_t bytes[4] = {};
    MemoryBlock second{0, 0x20000000, bytes, 4, nullptr};
    MemoryBlock first{0, 0x20000010, nullptr, 4, &second};
    EXPECT_EQ(0, ReadMemoryBlocks(&first));
    EXPECT_EQ(0, std::memcmp(bytes, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(1u, listWin.Count("0x20000010, ReadMem Error!\n"));
    EXPECT_EQ(0, WriteMemoryBlocks(&first));
    EXPECT_EQ(1u, listWin.Count("0x20000010, WriteMem Error!\n"));

    EXPECT_EQ(263, ReadRegisters(nullptr, nullptr, 3));
    EXPECT_EQ(0, ReadRegisters(nullptr, nullptr, 0));
    uint32_t number = 0, value = 0;
    EXPECT_EQ(264, WriteRegister(nullptr, &value));
    EXPECT_EQ(264, WriteRegister(&number, nullptr));
    EXPECT_EQ(0, SetBreakpoint(0x200, 0, nullptr));
    EXPECT_EQ(0, ClearBreakpoint(0x200));
    EXPECT_EQ(262, ControlTarget(8, nullptr, nullptr));
    EXPECT_EQ(0, ControlTarget(8, "monitor reset", nullptr));
    EXPECT_TRUE(target.Received("qRcmd,7265736574"));
    EditSettings(nullptr);
}
