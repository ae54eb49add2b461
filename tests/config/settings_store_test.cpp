// The settings text store: parse results and written bytes.
#include <gtest/gtest.h>

#include "config/settings_store.h"

namespace {

// Each table case feeds one settings text to the parser, compares the whole resulting map, then
// formats that map and compares the bytes, so one row pins down both directions. The single tests
// after the table build maps through the setters or through several parses and cover what one text
// cannot show: merging, the section a line leaves in force, lookups that must not insert, and NUL
// bytes. Parsing adds to the map it is given, so each test starts from an empty one of its own.
struct ParseCase {
    const char* name;
    std::string text;
    // A section without keys still counts and appears here with an empty map, as {"s", {}} does
    // for "[s]\n[]\nk=v".
    SettingsMap expected;
    // Differs from text where the input is unsorted, padded or ends its lines with a bare line
    // feed: "b = 2 \n" comes back as "b=2\r\n". Keys of the empty section are written under "[]".
    std::string written;  // FormatSettingsText of the parsed map
};

// GoogleTest prints a failing parameter through this operator and finds it by argument-dependent
// lookup, so it has to stay in the namespace of ParseCase.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

// std::string compares its chars as unsigned, so 0xC4 (196) follows 'b' (98) even where plain char
// is signed.
const std::string kHighByte = "\xC4";  // a GBK lead byte: sorts after every ASCII byte

// A hex escape takes in every hex digit that follows it, so a row with raw bytes must not let a
// digit or a letter from a to f come right after one; splitting the literal there avoids it.
std::vector<ParseCase> ParseCases() {
    return {
        {"keys before a header go to the empty section", "a=1\n[s]\nb = 2 \n",
         {{"", {{"a", "1"}}}, {"s", {{"b", "2"}}}}, "[]\r\na=1\r\n[s]\r\nb=2\r\n"},
        {"the example is 43 bytes, keys sorted", "[main]\niftype=SWD\ngsaddr=localhost:2331",
         {{"main", {{"gsaddr", "localhost:2331"}, {"iftype", "SWD"}}}},
         "[main]\r\ngsaddr=localhost:2331\r\niftype=SWD\r\n"},
        {"blanks inside brackets belong to the name", "[ main ]\nk=v", {{" main ", {{"k", "v"}}}},
         "[ main ]\r\nk=v\r\n"},
        {"empty brackets name the empty section", "[s]\n[]\nk=v", {{"", {{"k", "v"}}}, {"s", {}}},
         "[]\r\nk=v\r\n[s]\r\n"},
        {"open bracket right after the close is no header", "a][b", {}, ""},
        // A header is the whole line, blanks around it aside.
        {"blanks and line ends around a header", "  \t[sec] \r\nk=v", {{"sec", {{"k", "v"}}}},
         "[sec]\r\nk=v\r\n"},
        {"brackets inside a line make no header", "x]y[z\nab[sec]cd\nk=v", {{"", {{"k", "v"}}}}, "[]\r\nk=v\r\n"},
        {"a name with a close bracket is no header", "[a]b]\n[s]\n[a] = [b]",
         {{"s", {{"[a]", "[b]"}}}}, "[s]\r\n[a]=[b]\r\n"},
        {"an equals sign inside brackets belongs to the name", "[a=b]\nk=v", {{"a=b", {{"k", "v"}}}},
         "[a=b]\r\nk=v\r\n"},
        {"open bracket without close is a key", "[abc=1", {{"", {{"[abc", "1"}}}}, "[]\r\n[abc=1\r\n"},
        {"empty keys have no effect, empty values are kept", "=5\n  =5\nk=", {{"", {{"k", ""}}}},
         "[]\r\nk=\r\n"},
        {"further equals signs belong to the value", "k=a=b", {{"", {{"k", "a=b"}}}}, "[]\r\nk=a=b\r\n"},
        {"only the very first byte makes a comment", "  ;x=1\n;x=1\n;[s]", {{"", {{";x", "1"}}}},
         "[]\r\n;x=1\r\n"},
        // A path such as D:\固件[备份]\init.txt (in code page 936) stays a value,
        // and the keys after it stay in their section.
        {"a value with brackets is a value", "[main]\ninitpath=D:\\\xB9\xCC\xBC\xFE[\xB1\xB8\xB7\xDD]\\init.txt\n"
         "livewatch=1\nk=[a]b\nj=[x]",
         {{"main", {{"initpath", "D:\\\xB9\xCC\xBC\xFE[\xB1\xB8\xB7\xDD]\\init.txt"}, {"j", "[x]"},
                    {"k", "[a]b"}, {"livewatch", "1"}}}},
         "[main]\r\ninitpath=D:\\\xB9\xCC\xBC\xFE[\xB1\xB8\xB7\xDD]\\init.txt\r\nj=[x]\r\nk=[a]b\r\n"
         "livewatch=1\r\n"},
        {"lines without equals sign vanish", "[main]\njunk\n\nk=v", {{"main", {{"k", "v"}}}},
         "[main]\r\nk=v\r\n"},
        {"a text without line feed is one line", "[main]", {{"main", {}}}, "[main]\r\n"},
        {"a lone carriage return does not end a line", "k=v\rx=y", {{"", {{"k", "v\rx=y"}}}},
         "[]\r\nk=v\rx=y\r\n"},
        {"CR LF text: carriage returns trimmed from keys and values", "[main]\r\n\tk \t= \tv \r\n",
         {{"main", {{"k", "v"}}}}, "[main]\r\nk=v\r\n"},
        {"later value wins, repeated header continues", "[s]\nk=1\n[t]\nj=0\n[s]\nk=2\nm=3",
         {{"s", {{"k", "2"}, {"m", "3"}}}, {"t", {{"j", "0"}}}}, "[s]\r\nk=2\r\nm=3\r\n[t]\r\nj=0\r\n"},
        {"byte-wise order, case-sensitive", "[main]\n[Main]\nb=1\nB=2\n" + kHighByte + "=3\na=4\nab=5",
         {{"Main", {{"B", "2"}, {"a", "4"}, {"ab", "5"}, {"b", "1"}, {kHighByte, "3"}}}, {"main", {}}},
         "[Main]\r\nB=2\r\na=4\r\nab=5\r\nb=1\r\n" + kHighByte + "=3\r\n[main]\r\n"},
        {"empty text", "", {}, ""},
        {"only line feeds", "\n\n", {}, ""},
    };
}

class ParseSettingsTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettingsTextTest, ParsesAndWritesBack) {
    const ParseCase& c = GetParam();
    SettingsMap map;
    ParseSettingsText(map, c.text);
    EXPECT_EQ(map, c.expected);
    // Starts non-empty to show that formatting replaces the string instead of appending to it.
    std::string out = "previous content";
    FormatSettingsText(map, out);
    EXPECT_EQ(out, c.written);
}

// The cases are numbered by position, so a row inserted in the middle shifts the test names of
// those after it.
INSTANTIATE_TEST_SUITE_P(Texts, ParseSettingsTextTest, ::testing::ValuesIn(ParseCases()));

TEST(FormatSettingsText, ExampleIsFortyThreeBytes) {
    SettingsMap map;
    // Set in the opposite of the written order: gsaddr comes out first because keys are sorted,
    // not kept as inserted.
    SetSetting(map, "main", "iftype", "SWD");
    SetSetting(map, "main", "gsaddr", "localhost:2331");
    std::string out;
    FormatSettingsText(map, out);
    // 8 bytes for the header line, 23 for gsaddr and 12 for iftype, each with its CR LF.
    EXPECT_EQ(out.size(), 43u);
    EXPECT_EQ(out, "[main]\r\ngsaddr=localhost:2331\r\niftype=SWD\r\n");
}

TEST(FormatSettingsText, KeysAndValuesEndAtNulSectionNamesDoNot) {
    SettingsMap map;
    // The explicit length 3 keeps the NUL and the letter after it; built from the bare literal,
    // each string would end after one character.
    SetSetting(map, std::string("s\0t", 3), std::string("k\0x", 3), std::string("v\0y", 3));
    AddSettingsSection(map, "empty");
    std::string out;
    FormatSettingsText(map, out);
    // 9 bytes for "[empty]", 7 for the header that keeps its NUL and 5 for "k=v", line ends
    // included.
    EXPECT_EQ(out, std::string("[empty]\r\n[s\0t]\r\nk=v\r\n", 21));
}

TEST(FormatSettingsText, EmptyMapGivesEmptyText) {
    std::string out = "x";
    FormatSettingsText(SettingsMap(), out);
    EXPECT_EQ(out, "");
}

TEST(ParseSettingsLine, ReturnsTheSectionInForce) {
    SettingsMap map;
    // A header replaces the section passed in; the other kinds of line hand it back, which lets a
    // caller carry the result on to the next line.
    EXPECT_EQ(ParseSettingsLine(map, "[a]", "x"), "a");
    EXPECT_EQ(ParseSettingsLine(map, "k=v", "a"), "a");
    EXPECT_EQ(ParseSettingsLine(map, "", "a"), "a");
    EXPECT_EQ(ParseSettingsLine(map, ";[b]", "a"), "a");
    EXPECT_EQ(ParseSettingsLine(map, "nothing", "a"), "a");
    EXPECT_EQ(ParseSettingsLine(map, "=v", "a"), "a");
    // The section "x" was only passed in and never given a key, so it must not appear; the line
    // with an empty key left no trace either.
    EXPECT_EQ(map, (SettingsMap{{"a", {{"k", "v"}}}}));
}

TEST(ParseSettingsText, MergesIntoTheMapSecondTextWinning) {
    SettingsMap map;
    ParseSettingsText(map, "[main]\ngsaddr=localhost:2331\niftype=JTAG\n");
    // Only iftype is repeated, so gsaddr has to survive from the first text.
    ParseSettingsText(map, "[main]\niftype=SWD\n[other]\nk=v\n");
    EXPECT_EQ(map, (SettingsMap{{"main", {{"gsaddr", "localhost:2331"}, {"iftype", "SWD"}}}, {"other", {{"k", "v"}}}}));
}

TEST(ParseSettingsText, StartsEachTextInTheEmptySection) {
    SettingsMap map;
    ParseSettingsText(map, "[main]\na=1");
    // The first text ended inside "main", yet b must land in the empty section: the section in
    // force is not remembered between calls.
    ParseSettingsText(map, "b=2");
    EXPECT_EQ(map, (SettingsMap{{"", {{"b", "2"}}}, {"main", {{"a", "1"}}}}));
}

TEST(GetSetting, MissingSectionOrKeyGivesEmptyTextAndInsertsNothing) {
    SettingsMap map;
    SetSetting(map, "main", "k", "v");
    EXPECT_EQ(GetSetting(map, "main", "k"), "v");
    EXPECT_EQ(GetSetting(map, "main", "missing"), "");
    EXPECT_EQ(GetSetting(map, "Main", "k"), "");
    EXPECT_EQ(GetSetting(map, "absent", "k"), "");
    std::string out;
    // An empty section is written as a bare header, so a lookup that had inserted "Main" or
    // "absent" would show up in this text.
    FormatSettingsText(map, out);
    EXPECT_EQ(out, "[main]\r\nk=v\r\n");
}

TEST(SetSetting, ReplacesAndReturnsTheSection) {
    SettingsMap map;
    EXPECT_EQ(SetSetting(map, "main", "k", "1"), "main");
    EXPECT_EQ(SetSetting(map, "main", "k", "2"), "main");
    EXPECT_EQ(GetSetting(map, "main", "k"), "2");
}

TEST(AddSettingsSection, KeepsTheKeysOfAnExistingSection) {
    SettingsMap map;
    SetSetting(map, "main", "k", "v");
    // Adding a section that exists must not reset it, which the key k in the final comparison
    // proves.
    EXPECT_EQ(AddSettingsSection(map, "main"), "main");
    EXPECT_EQ(AddSettingsSection(map, "new"), "new");
    EXPECT_EQ(map, (SettingsMap{{"main", {{"k", "v"}}}, {"new", {}}}));
}

}  // namespace
