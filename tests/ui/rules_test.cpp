// The settings page's toolkit-free rules: key table, address split and join,
// the J-Flash ARM candidate, the editor request, and the text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/settings_store.h"
#include "ui/editor_request.h"
#include "ui/settings_rules.h"
#include "ui/text_rules.h"

namespace {

// Runs the whole path of the settings page: parse, load into fields, an optional edit, save,
// format. Without a change function it acts like OK on an untouched page. Fields are saved into
// the same map that was parsed, which is how keys unknown to the page survive.
std::string Rewritten(const std::string& hostText, void (*change)(MainSettingsFields&) = nullptr) {
    SettingsMap map;
    ParseSettingsText(map, hostText);
    MainSettingsFields fields;
    LoadMainFields(map, &fields);
    if (change) change(fields);
    SaveMainFields(map, fields);
    std::string text;
    FormatSettingsText(map, text);
    return text;
}

}  // namespace

TEST(TargetAddress, SplitsAtTheFirstColon) {
    struct Case {
        const char* gsaddr;
        const char* host;
        const char* port;
    } cases[] = {
        {"localhost:2331", "localhost", "2331"},
        {"10.0.0.1:1:2", "10.0.0.1", "1:2"},
        {"justahost", "localhost", "2331"},
        {"", "localhost", "2331"},
        {":", "", ""},
        {":99", "", "99"},
        {"h:", "h", ""},
    };
    for (const Case& c : cases) {
        std::string host, port;
        SplitTargetAddress(c.gsaddr, &host, &port);
        EXPECT_EQ(c.host, host) << c.gsaddr;
        EXPECT_EQ(c.port, port) << c.gsaddr;
    }
    EXPECT_EQ(":", JoinTargetAddress("", ""));
    EXPECT_EQ("a:b:c", JoinTargetAddress("a", "b:c"));
}

TEST(KeyTable, EmptyTextGivesTheDefaultsAndSavesAllEightKeys) {
    SettingsMap map;
    MainSettingsFields fields;
    // A value set beforehand shows that loading replaces it with the default when the key is
    // missing.
    fields.ifType = "stale";
    LoadMainFields(map, &fields);
    EXPECT_EQ("localhost", fields.targetAddr);
    EXPECT_EQ("2331", fields.port);
    EXPECT_EQ("JTAG", fields.ifType);
    EXPECT_FALSE(fields.useJFlash);
    EXPECT_FALSE(fields.liveWatch);
    EXPECT_EQ("", fields.gsPath);
    EXPECT_EQ("[main]\r\ngsaddr=localhost:2331\r\ngspath=\r\niftype=JTAG\r\ninitpath=\r\n"
              "jflashfile=\r\njflashpath=\r\nlivewatch=0\r\nusejflash=0\r\n",
              Rewritten(""));
}

// Both boxes run through the same values by way of a member pointer, so neither can follow a
// looser rule than the other.
TEST(KeyTable, CheckBoxesOnlyForExactlyOne) {
    const struct {
        const char* key;
        bool MainSettingsFields::*field;
    } boxes[] = {{"usejflash", &MainSettingsFields::useJFlash}, {"livewatch", &MainSettingsFields::liveWatch}};
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"0", false}, {"yes", false}, {"01", false}, {"1 x", false}, {"", false}};
    for (const auto& box : boxes) {
        for (const Case& c : cases) {
            SettingsMap map;
            SetSetting(map, "main", box.key, c.value);
            MainSettingsFields fields;
            LoadMainFields(map, &fields);
            EXPECT_EQ(c.on, fields.*box.field) << box.key << "=" << c.value;
            // The other box keeps its default.
            EXPECT_FALSE(box.field == &MainSettingsFields::useJFlash ? fields.liveWatch : fields.useJFlash)
                << box.key;
            SaveMainFields(map, fields);
            // Saving writes the state of the box and not the original text: "yes" and "01" load as
            // off and come back as "0".
            EXPECT_EQ(c.on ? "1" : "0", GetSetting(map, "main", box.key)) << box.key << "=" << c.value;
        }
    }
}

TEST(KeyTable, OkWithoutChangeRewritesInTheStoresOwnForm) {
    const std::string host =
        "; a comment\n[main]\r\ngspath = C:\\Tools\\JLinkGDBServer.exe\r\nno equals here\r\n\r\n"
        "iftype=swd\r\ngsaddr=10.1.1.1:2331:9\r\nzz=kept\r\n[other]\r\nk=v\r\n";
    // The rewrite drops the comment and the line without an equals sign, trims the blanks around
    // "=", sorts the keys and adds the missing ones with their defaults. Values such as "swd" keep
    // their case, and zz and the section [other] are carried over.
    EXPECT_EQ("[main]\r\ngsaddr=10.1.1.1:2331:9\r\ngspath=C:\\Tools\\JLinkGDBServer.exe\r\niftype=swd\r\n"
              "initpath=\r\njflashfile=\r\njflashpath=\r\nlivewatch=0\r\nusejflash=0\r\nzz=kept\r\n[other]\r\nk=v\r\n",
              Rewritten(host));
}

TEST(KeyTable, AnEmptyHostAndPortSaveAColon) {
    // The colon must be written even between two empty parts: ":" loads back as empty host and
    // port, whereas an empty gsaddr would load as localhost:2331.
    EXPECT_NE(std::string::npos, Rewritten("[main]\ngsaddr=a:b\n", [](MainSettingsFields& f) {
                                     f.targetAddr.clear();
                                     f.port.clear();
                                 }).find("gsaddr=:\r\n"));
}

TEST(KeyTable, AnUnmatchedInterfaceSavedEmptyLoadsAsJtag) {
    // Clearing the field stands for an interface that matches no choice. The empty value is saved
    // as it is, and only the next load turns it into JTAG.
    std::string saved = Rewritten("[main]\niftype=xyz\n", [](MainSettingsFields& f) { f.ifType.clear(); });
    EXPECT_NE(std::string::npos, saved.find("iftype=\r\n"));
    SettingsMap map;
    ParseSettingsText(map, saved);
    MainSettingsFields fields;
    LoadMainFields(map, &fields);
    EXPECT_EQ("JTAG", fields.ifType);
}

// The candidate keeps everything up to the last backslash and replaces the rest, so a path that
// ends in one simply gets the name appended. A path with no backslash, including one with forward
// slashes, has no candidate.
TEST(JFlashCandidate, BesideTheServerProgram) {
    struct Case {
        std::string gsPath;
        std::string candidate;
    } cases[] = {
        {"C:\\Tools\\JLinkGDBServer.exe", "C:\\Tools\\JFlashARM.exe"},
        {"C:\\Tools\\", "C:\\Tools\\JFlashARM.exe"},
        {"\\srv.exe", "\\JFlashARM.exe"},
        {"srv.exe", ""},
        {"C:/Tools/srv.exe", ""},
        // The second byte of a two-byte character is no folder separator.
        {"C:\\Tools\\\x81\x5C" "srv.exe", "C:\\Tools\\JFlashARM.exe"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.candidate, JFlashCandidate(c.gsPath)) << c.gsPath;
}

TEST(JFlashCandidate, AutoFillOnlyIntoAnEmptyPathWhenTheCandidateExists) {
    // Records each path that the existence check is asked about. Only the first call may reach it:
    // a path that is already filled in, or a server path without a candidate, must be settled
    // without a look at the disk.
    std::vector<std::string> asked;
    auto exists = [&](const char* p) {
        asked.push_back(p);
        return true;
    };
    EXPECT_EQ("C:\\T\\JFlashARM.exe", JFlashAutoFill("C:\\T\\s.exe", "", exists));
    EXPECT_EQ("", JFlashAutoFill("C:\\T\\s.exe", "D:\\mine.exe", exists));
    EXPECT_EQ("", JFlashAutoFill("", "", exists));
    EXPECT_EQ("", JFlashAutoFill("s.exe", "", exists));
    EXPECT_EQ(std::vector<std::string>{"C:\\T\\JFlashARM.exe"}, asked);
    // A candidate that does not exist is not offered, even into an empty field.
    EXPECT_EQ("", JFlashAutoFill("C:\\T\\s.exe", "", [](const char*) { return false; }));
}

TEST(HostBuffer, ATextThatDoesNotFitLeavesTheBufferAsItWas) {
    const struct {
        size_t length;
        // The closing NUL needs a place too, so 4095 characters are the most that fit and 4096 are
        // already refused.
        bool fits;
    } cases[] = {{0, true}, {2, true}, {4094, true}, {4095, true}, {4096, false}, {5000, false}};
    for (const auto& c : cases) {
        // The 16 extra bytes and the "#" filling make any write outside the allowed range visible.
        std::vector<char> buffer(HOST_SETTINGS_BUFFER + 16, '#');
        const std::vector<char> before = buffer;
        EXPECT_EQ(c.fits, CopyToHostBuffer(std::string(c.length, 'x'), buffer.data())) << c.length;
        if (!c.fits) {
            EXPECT_EQ(before, buffer) << c.length;
            continue;
        }
        EXPECT_EQ(std::string(c.length, 'x'), std::string(buffer.data())) << c.length;
        // The byte after the NUL must be untouched, so the rest of the buffer is not cleared. At
        // 4095 characters the NUL sits at index 4095, and index 4096 must still hold "#".
        EXPECT_EQ('#', buffer[c.length + 1]) << c.length;
    }
}

TEST(DialogInitData, ReadsTheEntriesInOrder) {
    // Each record is a 16-bit control number, a 16-bit message and a 32-bit length, low byte
    // first, followed by the text with its NUL. The bytes 0x86 0x17 thus read 0x1786, which is
    // 6022. The third record has another message and is skipped; the zeros at the end close the
    // list.
    const unsigned char data[] = {
        0x86, 0x17, 0x03, 0x04, 5, 0, 0, 0, 'J', 'T', 'A', 'G', 0,  //
        0x86, 0x17, 0x03, 0x04, 4, 0, 0, 0, 'S', 'W', 'D', 0,       //
        0x86, 0x17, 0x99, 0x00, 2, 0, 0, 0, 'n', 0,                 // another message
        0, 0};
    auto entries = ParseDialogInitData(data, sizeof data);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(6022, entries[0].first);
    EXPECT_EQ("JTAG", entries[0].second);
    EXPECT_EQ("SWD", entries[1].second);
    // A record that runs past the data ends the reading.
    auto cut = ParseDialogInitData(data, 20);
    // The first record takes 8 + 5 = 13 bytes, so a limit of 20 stops inside the header of the
    // second; the complete first entry is still returned.
    ASSERT_EQ(1u, cut.size());
    EXPECT_TRUE(ParseDialogInitData(nullptr, 0).empty());
}

TEST(EditorRequest, RotatedPathNulAndZeros) {
    EditorRequest record;
    ASSERT_TRUE(BuildEditorRequest("C:\\a.jlink", &record));
    // Works out the expected bytes without the code under test, so an error that encoder and
    // decoder share cannot cancel itself out. The cast drops the bits shifted out on the left,
    // which the right shift brings back at the bottom.
    auto rotl = [](uint8_t b) {
        return static_cast<uint8_t>((b << EDITOR_REQUEST_ROTATE_BITS) | (b >> (8 - EDITOR_REQUEST_ROTATE_BITS)));
    };
    EXPECT_EQ(rotl('C'), record[0]);
    EXPECT_EQ(rotl('k'), record[9]);
    // The path has ten characters, at 0 to 9. Its NUL and the unused rest must be zero, so nothing
    // from an earlier request remains in the record.
    for (size_t i = 10; i < EDITOR_REQUEST_SIZE; ++i) ASSERT_EQ(0, record[i]) << i;
    EXPECT_EQ("C:\\a.jlink", DecodeEditorRequest(record.data(), record.size()));
    const std::string chinese = "D:\\\xD6\xD0\xCE\xC4\\gdb.jlink";
    ASSERT_TRUE(BuildEditorRequest(chinese, &record));
    EXPECT_EQ(chinese, DecodeEditorRequest(record.data(), record.size()));
}

TEST(EditorRequest, APathThatDoesNotFitIsRefused) {
    EditorRequest record;
    // The longest path that fits: 271 characters and the NUL make 272 bytes, so 272 characters are
    // one too many.
    ASSERT_TRUE(BuildEditorRequest(std::string(271, 'p'), &record));
    EXPECT_EQ(std::string(271, 'p'), DecodeEditorRequest(record.data(), record.size()));
    record.fill(0xAA);
    EXPECT_FALSE(BuildEditorRequest(std::string(272, 'p'), &record));
    EXPECT_FALSE(BuildEditorRequest(std::string(5000, 'p'), &record));
    // The filling put in before the refused calls is still there, so a refusal does not begin to
    // overwrite the record.
    EXPECT_EQ(0xAA, record[0]);
}

TEST(TextRules, TrimCutAndPrefix) {
    EXPECT_EQ("a b ", TrimLeadingBlanks(" \t a b "));
    EXPECT_EQ("", TrimLeadingBlanks(" \t"));
    // The limit counts bytes without a NUL: 300 are cut to 259, and a shorter text passes
    // unchanged.
    EXPECT_EQ(std::string(259, 'a'), CutCp936(std::string(300, 'a'), 259));
    EXPECT_EQ("ab", CutCp936("ab", 259));
    // A two-byte character across the limit goes whole.
    EXPECT_EQ("ab", CutCp936("ab\xD6\xD0", 3));
    EXPECT_EQ("ab\xD6\xD0", CutCp936("ab\xD6\xD0z", 4));
    EXPECT_TRUE(StartsWithNoCase("C:\\Tools\\JLink.exe", "c:\\TOOLS"));
    EXPECT_TRUE(StartsWithNoCase("abc", ""));
    EXPECT_FALSE(StartsWithNoCase("ab", "abc"));
    // Case is ignored again after a two-byte character, so the comparison has to step over both of
    // its bytes together.
    EXPECT_TRUE(StartsWithNoCase("\xD6\xD0x", "\xD6\xD0X"));
    // Second bytes of two-byte characters compare exactly.
    EXPECT_FALSE(StartsWithNoCase("\x81\x41", "\x81\x61"));
}
