// The path-history rules on a box held in memory, and the stored lists in the
// per-user store (a file on POSIX, the registry under Wine).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/user_store.h"
#include "tests/ui/memory_box.h"
#include "ui/history_rules.h"

namespace {

using Items = std::vector<std::string>;
const std::string kClear = HISTORY_CLEAR_ENTRY;

}  // namespace

TEST(HistoryRules, ClearEntryIsCodePage936) {
    // Comparing bytes pins the encoding: six characters of two bytes each, whatever the encoding
    // of the source file.
    EXPECT_EQ("\xC7\xE5\xBF\xD5\xC0\xFA\xCA\xB7\xBC\xC7\xC2\xBC", kClear);  // 清空历史记录
}

TEST(HistoryRules, FillPutsTheClearEntryLast) {
    MemoryBox empty;
    FillHistoryBox(empty, {});
    EXPECT_EQ(Items{kClear}, empty.items);
    EXPECT_EQ(1, empty.widthFits);
    MemoryBox two;
    FillHistoryBox(two, {"a", "b"});
    EXPECT_EQ((Items{"a", "b", kClear}), two.items);
}

// Text and entries share the limit of five. With 1 to 5 in the box, "new" pushes out 5, while "3"
// only moves to the front and nothing is lost. A blank text adds nothing, and the clear entry is
// left out of the list.
TEST(HistoryRules, CollectPutsTheTextFirstOnceAndKeepsFive) {
    struct Case {
        Items items;
        std::string text;
        Items list;
    } cases[] = {
        {{kClear}, "new", {"new"}},
        {{"a", "b", kClear}, " \tnew", {"new", "a", "b"}},
        {{"a", "b", "c", kClear}, "b", {"b", "a", "c"}},
        {{"a", "B", kClear}, "b", {"b", "a", "B"}},  // exact comparison
        {{"1", "2", "3", "4", "5", kClear}, "new", {"new", "1", "2", "3", "4"}},
        {{"1", "2", "3", "4", "5", kClear}, "3", {"3", "1", "2", "4", "5"}},
        {{"a", "b", kClear}, "  ", {"a", "b"}},
        {{}, "x", {"x"}},
    };
    for (const Case& c : cases) {
        MemoryBox box(c.items, c.text);
        // Content put in beforehand shows that collecting replaces the list; ReadHistory, in
        // contrast, appends.
        HistoryList list{"stale"};
        CollectHistory(&list, box);
        EXPECT_EQ(c.list, list) << c.text;
    }
}

// A push removes at most one entry before it inserts the text: the one found by prefix, or else
// the oldest when five are already there. The clear entry stays last throughout.
TEST(HistoryRules, PushMovesTheTextToTheTop) {
    struct Case {
        Items items;
        std::string text;
        Items after;
    } cases[] = {
        // A prefix deletes the longer entry, without regard to case.
        {{"C:\\Tools\\JLink\\JLinkGDBServer.exe", "D:\\x.exe", kClear}, "c:\\tools\\jlink",
         {"c:\\tools\\jlink", "D:\\x.exe", kClear}},
        // Five entries and a new text: the oldest goes.
        {{"1", "2", "3", "4", "5", kClear}, "new", {"new", "1", "2", "3", "4", kClear}},
        {{"a", "b", kClear}, "\t b", {"b", "a", kClear}},
        {{"a", kClear}, "z", {"z", "a", kClear}},
        // The search starts after the first entry and comes round to it.
        {{"ab", "x", kClear}, "a", {"a", "x", kClear}},
        // A text that begins the clear-history entry leaves that entry alone.
        {{"a", kClear}, "\xC7\xE5", {"\xC7\xE5", "a", kClear}},
    };
    for (const Case& c : cases) {
        MemoryBox box(c.items, c.text);
        PushHistory(box);
        EXPECT_EQ(c.after, box.items) << c.text;
        EXPECT_EQ(0, box.selection) << c.text;
        // The box must show the trimmed text: "\t b" ends up as "b" both in the list and in the
        // field.
        EXPECT_EQ(c.after[0], box.text);
        EXPECT_EQ(1, box.widthFits);
    }
}

// Nothing is inserted or selected for a blank text, so the selection keeps its initial -1; only
// the field changes, to an empty string.
TEST(HistoryRules, PushWithABlankTextOnlyTrimsIt) {
    MemoryBox box({"a", kClear}, " \t ");
    PushHistory(box);
    EXPECT_EQ((Items{"a", kClear}), box.items);
    EXPECT_EQ("", box.text);
    EXPECT_EQ(-1, box.selection);
}

TEST(HistoryRules, PushSelectsTheTextEvenWhenAnotherEntryBeginsWithIt) {
    MemoryBox box({"C:\\a\\one.exe", "C:\\a\\two.exe", kClear}, "C:\\a");
    PushHistory(box);
    // The search starts after index 0, so it meets two.exe first and deletes that one; one.exe
    // survives although it has the same prefix. The selection must then go by index, as a prefix
    // search could land on one.exe.
    EXPECT_EQ((Items{"C:\\a", "C:\\a\\one.exe", kClear}), box.items);
    EXPECT_EQ("C:\\a", box.text);
}

TEST(HistoryRules, SelectingAnEntryFillsTheField) {
    MemoryBox box({"a", "b", kClear}, "typed");
    // Setting the index directly leaves the text at "typed", so the check on the text below proves
    // that SelectHistory takes it from the entry.
    box.selection = 1;
    std::string field;
    SelectHistory(box, &field);
    EXPECT_EQ("b", field);
    EXPECT_EQ("b", box.text);
    EXPECT_EQ((Items{"a", "b", kClear}), box.items);
}

TEST(HistoryRules, NoSelectionKeepsTheShownText) {
    // The box starts with selection -1, so the field has to come from the typed text and not from
    // an entry.
    MemoryBox box({"a", kClear}, "typed");
    std::string field;
    SelectHistory(box, &field);
    EXPECT_EQ("typed", field);
    EXPECT_EQ("typed", box.text);
}

TEST(HistoryRules, ClearHistoryKeepsOnlyTheShownText) {
    MemoryBox withText({"a", "b", kClear}, "keep");
    // Index 2 is the clear entry. Choosing it must not put its caption into the field: the list is
    // emptied and the shown text comes back as the sole entry above the clear entry, selected.
    withText.selection = 2;
    std::string field;
    SelectHistory(withText, &field);
    EXPECT_EQ((Items{"keep", kClear}), withText.items);
    EXPECT_EQ("keep", field);
    EXPECT_EQ("keep", withText.text);
    EXPECT_EQ(0, withText.selection);

    MemoryBox empty({"a", "b", kClear}, "");
    empty.selection = 2;
    // The field still holds "keep" from the first half, so an empty result shows that it is
    // overwritten even when there is no text to keep.
    SelectHistory(empty, &field);
    EXPECT_EQ(Items{kClear}, empty.items);
    EXPECT_EQ("", field);
    EXPECT_EQ("", empty.text);
}

// ---------------------------------------------------------------- stored lists

namespace {

const char kTestRoot[] = "Software\\QMX_GDB_Tests";
// Lies below kTestRoot, so deleting that tree removes this key with its values.
const char kTestKey[] = "Software\\QMX_GDB_Tests\\History";

class StoredHistory : public ::testing::Test {
protected:
    // Values left by an interrupted run would alter the results, so the test stops here if they
    // cannot be removed. The delete must also succeed when there is no tree, as is the case after
    // a normal TearDown.
    void SetUp() override { ASSERT_TRUE(plat::DeleteUserStoreTree(kTestRoot)); }
    void TearDown() override { plat::DeleteUserStoreTree(kTestRoot); }

    // Tells a value stored empty from one that does not exist: the marker stays when the key does
    // not open or the read leaves the string alone.
    static std::string Text(const char* name) {
        auto key = plat::UserStoreKey::Open(kTestKey);
        std::string value = "<missing>";
        if (key) key->ReadText(name, 1000, &value);
        return value;
    }
};

}  // namespace

TEST_F(StoredHistory, FirstReadCreatesTheKeyAndGivesNothing) {
    HistoryList list;
    ReadHistory(kTestKey, &list);
    EXPECT_TRUE(list.empty());
    // Reading has a side effect that callers can rely on: the key exists afterwards, even though
    // no history was stored.
    EXPECT_NE(nullptr, plat::UserStoreKey::Open(kTestKey));
}

TEST_F(StoredHistory, WriteStoresFiveValuesNewestFirst) {
    // Two entries are given, one of them too long: 300 characters are stored as the first 259. The
    // remaining slots, File2 to File4, are written as empty strings, so older values there cannot
    // reappear, and the count is 5 regardless of the number of entries.
    WriteHistory(kTestKey, {"C:\\new.exe", std::string(300, 'p')});
    auto key = plat::UserStoreKey::Open(kTestKey);
    ASSERT_NE(nullptr, key);
    uint32_t count = 0;
    ASSERT_TRUE(key->ReadNumber("FileCount", &count));
    EXPECT_EQ(5u, count);
    EXPECT_EQ("C:\\new.exe", Text("File0"));
    EXPECT_EQ(std::string(259, 'p'), Text("File1"));
    for (const char* name : {"File2", "File3", "File4"}) EXPECT_EQ("", Text(name)) << name;
    EXPECT_EQ("<missing>", Text("File5"));

    // "kept" stays in front because ReadHistory appends to the list it is given; the three empty
    // slots add nothing.
    HistoryList list{"kept"};
    ReadHistory(kTestKey, &list);
    EXPECT_EQ((HistoryList{"kept", "C:\\new.exe", std::string(259, 'p')}), list);
}

TEST_F(StoredHistory, ReadSkipsEmptyAndOverlongValuesAndHonoursTheCount) {
    auto key = plat::UserStoreKey::Create(kTestKey);
    ASSERT_NE(nullptr, key);
    key->WriteNumber("FileCount", 4);
    key->WriteText("File0", "");
    // One character over the limit of 259: on reading, such a value is skipped whole, not cut as
    // it is on writing. File3 holds exactly 259 and is accepted.
    key->WriteText("File1", std::string(260, 'x'));
    key->WriteText("File2", "C:\\\xD6\xD0\xCE\xC4.exe");
    key->WriteText("File3", std::string(259, 'y'));
    // A count of 4 covers File0 to File3, so this value must stay unread although it is valid.
    key->WriteText("File4", "beyond the count");
    key.reset();
    HistoryList list;
    ReadHistory(kTestKey, &list);
    EXPECT_EQ((HistoryList{"C:\\\xD6\xD0\xCE\xC4.exe", std::string(259, 'y')}), list);
}

TEST_F(StoredHistory, ACountOfZeroOrNoneGivesNothing) {
    auto key = plat::UserStoreKey::Create(kTestKey);
    ASSERT_NE(nullptr, key);
    // File0 holds a usable value but there is no FileCount yet: a missing count must act like
    // zero, not like the maximum of five.
    key->WriteText("File0", "a");
    key.reset();
    HistoryList list;
    ReadHistory(kTestKey, &list);
    EXPECT_TRUE(list.empty());
    plat::UserStoreKey::Create(kTestKey)->WriteNumber("FileCount", 0);
    ReadHistory(kTestKey, &list);
    EXPECT_TRUE(list.empty());
}

TEST_F(StoredHistory, NamesCompareWithoutCaseAndWriteOnlyKeysCannotRead) {
    auto key = plat::UserStoreKey::Create(kTestKey);
    ASSERT_NE(nullptr, key);
    EXPECT_TRUE(key->WriteText("File0", "a"));
    std::string value;
    // A key from Create is for writing, so this read has to fail although the value was just
    // written; reading needs a key from Open.
    EXPECT_FALSE(key->ReadText("File0", 10, &value));
    key.reset();
    auto open = plat::UserStoreKey::Open("software\\qmx_gdb_tests\\HISTORY");
    ASSERT_NE(nullptr, open);
    EXPECT_TRUE(open->ReadText("FILE0", 10, &value));
    EXPECT_EQ("a", value);
    uint32_t number = 0;
    // The value exists but was stored as text, so reading it as a number fails without any
    // conversion.
    EXPECT_FALSE(open->ReadNumber("File0", &number));
    // The limit applies to the stored length: "a" fits in 10 but not in 0, and a value that is too
    // long makes the read fail.
    EXPECT_FALSE(open->ReadText("File0", 0, &value));
}

TEST_F(StoredHistory, EnsureRootCreatesTheRootKey) {
    EXPECT_TRUE(EnsureHistoryRoot());
    EXPECT_NE(nullptr, plat::UserStoreKey::Open(HISTORY_ROOT_KEY));
}
