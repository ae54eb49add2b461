// The settings sheet itself, driven under Wine: the page's controls, loading
// and saving the keys, OK and Cancel, the histories in the registry, drops,
// the J-Flash path auto-fill, the run buttons and the script editor.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ui/host_values.h"
#include "config/settings_store.h"
#include "driver/qmx_driver.h"
#include "platform/library.h"
#include "platform/net.h"
#include "platform/user_store.h"
#include "platform/window.h"
#include "tests/ui/win32/sheet_driver.h"
#include "ui/editor_request.h"
#include "ui/history_rules.h"
#include "ui/resource.h"
#include "ui/settings_rules.h"
#include "ui/win32/wide_text.h"

namespace {

using Items = std::vector<std::string>;
// Expected as the last line of every path box's list, after the stored paths.
const std::string kClear = HISTORY_CLEAR_ENTRY;
const int kPathBoxes[] = {IDC_GS_PATH, IDC_INIT_PATH, IDC_JFLASH_PATH, IDC_JFLASH_FILE};
// These are enabled and disabled together by the IDC_USE_JFLASH check box. IDC_LIVE_WATCH is left
// out because it does not depend on that box.
const int kFlashControls[] = {IDC_JFLASH_PATH, IDC_JFLASH_BROWSE, IDC_JFLASH_RUN, IDC_JFLASH_FILE,
                              IDC_JFLASH_FILE_BROWSE, IDC_JFLASH_LABEL, IDC_JFLASH_FILE_LABEL};

std::string Cp936(const wchar_t* text) { return NarrowCp936(text); }

// The registry value as stored: type and raw bytes.
struct RawValue {
    DWORD type = 0;
    std::vector<BYTE> data;
    // Stays false when the key cannot be opened or the query fails, which tells an absent value
    // from one that is present with no data.
    bool found = false;
};

// Straight from the key, without the registry API's help with a missing NUL.
RawValue ReadRaw(const char* keyPath, const wchar_t* name) {
    // Laid out as the native call fills it: three ULONGs, then the data inline. A value of more
    // than 1024 bytes makes the query return a non-zero status, so it is reported as not found.
    struct PartialInformation {
        ULONG titleIndex;
        ULONG type;
        ULONG dataLength;
        UCHAR data[1024];
    };
    using QueryValueKey = LONG(NTAPI*)(HANDLE, UNICODE_STRING*, int, void*, ULONG, ULONG*);
    // Looked up once and kept. ntdll is loaded in every Windows process, so its module handle
    // needs no LoadLibrary.
    static auto query = reinterpret_cast<QueryValueKey>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryValueKey")));
    RawValue v;
    HKEY key;
    if (!query ||
        RegOpenKeyExW(HKEY_CURRENT_USER, WidenCp936(keyPath).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return v;
    UNICODE_STRING valueName;
    // The cast only satisfies the structure's type; the query reads the name and does not write
    // it.
    valueName.Buffer = const_cast<wchar_t*>(name);
    // UNICODE_STRING lengths count bytes and leave out the NUL: File0 has five characters and
    // gives 10.
    valueName.Length = static_cast<USHORT>(wcslen(name) * sizeof(wchar_t));
    valueName.MaximumLength = valueName.Length;
    auto* info = new PartialInformation{};
    ULONG size = 0;
    const int kKeyValuePartialInformation = 2;
    // Zero is the native success status, unlike the BOOL of most Win32 calls. Only then are type
    // and dataLength filled in for the whole value.
    if (query(key, &valueName, kKeyValuePartialInformation, info, sizeof *info, &size) == 0) {
        v.found = true;
        v.type = info->type;
        v.data.assign(info->data, info->data + info->dataLength);
    }
    delete info;
    RegCloseKey(key);
    return v;
}

// The stored text. The values are written with the text's length as their
// size; the system itself adds a NUL when the caller's memory has one right
// after the text (Windows NT does so, and Wine with it), so one may follow.
std::wstring RawText(const RawValue& v) {
    std::wstring text(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t));
    // Removes one NUL at most, so a value stored with more of them would still differ from the
    // expected text.
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

void StoreHistory(const char* keyPath, const Items& entries) {
    WriteHistory(keyPath, entries);
}

// A drop of one file, as the shell hands it over (the page releases it).
HDROP MakeDrop(const std::wstring& path) {
    // The two extra characters are the NUL of the path and the empty string that ends the file
    // list. GHND zero-fills the block, so neither is written below. A path of 15 characters takes
    // the header plus 17 * 2 = 34 bytes.
    size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GHND, bytes);
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    // An offset from the start of the block, not a pointer: the names follow the header directly.
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<BYTE*>(drop) + sizeof(DROPFILES), path.c_str(), path.size() * sizeof(wchar_t));
    GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

// In screen coordinates, which is what SetCursorPos takes.
POINT CentreOf(HWND w) {
    RECT r;
    GetWindowRect(w, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

std::string TempFolder(const char* name) {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    // The process id keeps test programs that run at the same time out of each other's folders.
    std::string folder = std::string(base) + name + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

void TouchFile(const std::string& path) {
    // Leaves an empty file and closes it at once, so the test can delete it at its end.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(f);
}

struct ToolTipSearch {
    HWND page;
    HWND tip;
};

// Enumeration callback that stops at the first match. A tip still null afterwards means that the
// thread has no tooltip window for this page.
BOOL CALLBACK FindToolTip(HWND w, LPARAM context) {
    auto* search = reinterpret_cast<ToolTipSearch*>(context);
    wchar_t cls[64] = L"";
    GetClassNameW(w, cls, 64);
    // A pop-up made with the page as parent is owned by the page's sheet.
    if (_wcsicmp(cls, TOOLTIPS_CLASSW) == 0 && GetWindow(w, GW_OWNER) == GetParent(search->page)) search->tip = w;
    return search->tip ? FALSE : TRUE;
}

// Gives each test a registry without histories and no known editor window. Both outlive a single
// sheet, so without the reset one test's paths would show up in the lists of the next.
class Sheet : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp keeps the test body from running, so no test works on
        // histories left from before.
        ASSERT_TRUE(plat::DeleteUserStoreTree("Software\\QMX_JFLASH"));
        KeptHostValues().editorWindow = nullptr;
    }
    // A window that a test made is gone after it, so its handle must not stay in the kept values.
    void TearDown() override { KeptHostValues().editorWindow = nullptr; }

    // Runs the sheet on the text and returns what the buffer holds after it.
    std::string Edit(const std::string& text, const std::function<void(SheetDriver&)>& drive) {
        std::vector<char> buffer = HostBuffer(text);
        EXPECT_TRUE(RunSheet(buffer.data(), drive));
        // Reads up to the first NUL, so the filler pattern behind the text does not appear in the
        // result.
        return std::string(buffer.data());
    }
};

// What an untouched page saves: one section, the keys in alphabetical order, CR LF line ends, and
// empty values written out rather than left away. Other tests start from this form and change
// single keys.
const char kDefaultsSaved[] =
    "[main]\r\ngsaddr=localhost:2331\r\ngspath=\r\niftype=JTAG\r\ninitpath=\r\njflashfile=\r\n"
    "jflashpath=\r\nlivewatch=0\r\nusejflash=0\r\n";

}  // namespace

// Covers the first use: an empty buffer, no stored history, and OK without a single edit.
TEST_F(Sheet, EmptyTextShowsTheDefaultsAndOkSavesThem) {
    std::string saved = Edit("", [](SheetDriver& d) {
        wchar_t caption[64] = L"";
        GetWindowTextW(d.sheet(), caption, 64);
        EXPECT_STREQ(kSheetCaption, caption);
        HWND tabs = reinterpret_cast<HWND>(SendMessageW(d.sheet(), PSM_GETTABCONTROL, 0, 0));
        wchar_t tab[64] = L"";
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = tab;
        item.cchTextMax = 64;
        SendMessageW(tabs, TCM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        EXPECT_STREQ(L"主要设置", tab);
        HWND apply = GetDlgItem(d.sheet(), 0x3021);
        // A button that is missing and one that is merely hidden both pass.
        EXPECT_TRUE(!apply || !IsWindowVisible(apply));

        EXPECT_EQ("localhost", d.Text(IDC_TARGET_ADDR));
        EXPECT_EQ("2331", d.Text(IDC_PORT));
        EXPECT_EQ("JTAG", d.Text(IDC_IF_TYPE));
        EXPECT_EQ((Items{"JTAG", "SWD"}), d.Items(IDC_IF_TYPE));
        EXPECT_FALSE(d.Checked(IDC_USE_JFLASH));
        EXPECT_FALSE(d.Checked(IDC_LIVE_WATCH));
        EXPECT_TRUE(d.Enabled(IDC_LIVE_WATCH));
        for (int id : kFlashControls) EXPECT_FALSE(d.Enabled(id)) << id;
        for (int id : kPathBoxes) {
            EXPECT_EQ("", d.Text(id)) << id;
            EXPECT_EQ(Items{kClear}, d.Items(id)) << id;  // first use: no history yet
        }
        d.Ok();
    });
    EXPECT_EQ(kDefaultsSaved, saved);
    // The history keys must exist after OK although every path box was left empty.
    for (const char* key : HISTORY_KEYS) EXPECT_NE(nullptr, plat::UserStoreKey::Open(key)) << key;
}

TEST_F(Sheet, CancelLeavesTheBufferByteForByte) {
    // Not in the form a save produces: one line ends in a bare LF, one has no equals sign, and
    // most keys are missing. Any rewrite would therefore change the bytes.
    const std::string text = "; comment\n[main]\r\ngsaddr=h:1\r\nnoequals\r\n";
    std::vector<char> buffer = HostBuffer(text);
    std::vector<char> before = buffer;
    ASSERT_TRUE(RunSheet(buffer.data(), [](SheetDriver& d) {
        d.SetText(IDC_GS_PATH, "C:\\typed.exe");
        // Sent by hand, as typing into the box would raise it, so the page has reacted to the edit
        // before Cancel comes.
        d.Notify(IDC_GS_PATH, CBN_EDITCHANGE);
        d.SetText(IDC_PORT, "9");
        d.SetCheck(IDC_USE_JFLASH, true);
        d.SetCheck(IDC_LIVE_WATCH, true);
        d.Cancel();
    }));
    // Compares all 4096 bytes, including the pattern behind the NUL, so a write past the text's
    // end is noticed too.
    EXPECT_EQ(before, buffer);
    // Nor are the histories saved.
    auto key = plat::UserStoreKey::Open(HISTORY_KEYS[0]);
    std::string value;
    // No key at all passes as well as a key without the first entry.
    EXPECT_FALSE(key && key->ReadText("File0", 300, &value));
}

// Any text other than 1 in this table loads as unchecked. The value yes comes back as 0 even when
// nobody touches the box, because the save writes the box's state and not the old text.
TEST_F(Sheet, LiveWatchBoxLoadsAndSaves) {
    struct Case {
        const char* value;
        bool checked;
        int click;  // -1: untouched, else the state set by the user
        const char* saved;
    } cases[] = {{"1", true, -1, "livewatch=1\r\n"},
                 {"1", true, 0, "livewatch=0\r\n"},
                 {"0", false, 1, "livewatch=1\r\n"},
                 {"yes", false, -1, "livewatch=0\r\n"}};
    for (const Case& c : cases) {
        std::string saved = Edit(std::string("[main]\r\nlivewatch=") + c.value + "\r\n", [&](SheetDriver& d) {
            EXPECT_EQ(c.checked, d.Checked(IDC_LIVE_WATCH)) << c.value;
            // It stands apart from the flash group.
            d.SetCheck(IDC_USE_JFLASH, true);
            d.SetCheck(IDC_USE_JFLASH, false);
            EXPECT_TRUE(d.Enabled(IDC_LIVE_WATCH));
            EXPECT_EQ(c.checked, d.Checked(IDC_LIVE_WATCH)) << c.value;
            // Sets the state outright rather than toggling it, so the result does not depend on
            // what was loaded.
            if (c.click >= 0) d.SetCheck(IDC_LIVE_WATCH, c.click == 1);
            d.Ok();
        });
        EXPECT_NE(std::string::npos, saved.find(c.saved)) << c.value << ": " << saved;
    }
}

// A host text of `length` bytes with LF line ends whose rewrite (a CR per
// line, the page's keys) outgrows the host's buffer, so that a cut at 4095
// characters would fall within the port of gsaddr.
std::string OutgrowingText(const std::string& gsaddr, size_t length) {
    const size_t kept = 4095, portDigitsKept = 3;
    // Rewritten: "[debug]\r\n", the filler lines, "[main]\r\n", "gsaddr=...".
    const size_t filler = kept - 9 - 8 - 7 - (gsaddr.find(':') + 1) - portDigitsKept;
    std::string text = "[debug]\n";
    size_t lines = 0;
    // Takes 40 at a time while at least 80 remain, so the last line is never too short for its
    // key. 4058 gives 100 lines of 40 and a last one of 58.
    for (size_t left = filler; left > 0; ++lines) {
        size_t line = left >= 80 ? 40 : left;  // the last one takes the rest (40..79)
        char key[8];
        std::snprintf(key, sizeof key, "f%03u=", static_cast<unsigned>(lines));
        // The 7 are the five characters of a key such as f000= and the CR LF of the rewritten
        // line. The source line has only an LF, so it is one byte shorter than the count in line.
        text += key + std::string(line - 7, 'x') + "\n";
        left -= line;
    }
    text += "[main]\ngsaddr=" + gsaddr + "\n";
    // Pads the source to the wanted length: 6 for the key and 1 for the LF. The name sorts behind
    // the page's own keys, so it does not move gsaddr. The length must be at least 7 more than
    // what is there already; here that is 3995 bytes, which leaves 50 for the filling when 4052
    // are asked for.
    text += "zfill=" + std::string(length - text.size() - 7, 'z') + "\n";
    return text;
}

// What OK makes of the text, as the page saves it unchanged.
std::string RewriteUnchanged(const std::string& text) {
    // Parses, loads the fields, saves them back and formats, without a window. Missing keys gain
    // their defaults on the way, so the text can grow although no value was edited.
    SettingsMap map;
    ParseSettingsText(map, text);
    MainSettingsFields fields;
    LoadMainFields(map, &fields);
    SaveMainFields(map, fields);
    std::string rewritten;
    FormatSettingsText(map, rewritten);
    return rewritten;
}

// The host's buffer has 4096 bytes and the NUL needs one, so 4095 characters is the most that can
// be saved. The cases stand on both sides of that limit and well beyond it.
TEST_F(Sheet, ATextThatOutgrowsTheHostsBufferIsNotSavedAndTheUserIsTold) {
    // The store's own form, 4095 bytes: OK gives it back as it is.
    std::string exact = std::string(kDefaultsSaved) + "[z]\r\nk=";
    // The 2 are the closing CR LF, so the padding brings the text to exactly 4095.
    exact += std::string(4095 - exact.size() - 2, 'v') + "\r\n";
    // The same length, its last line without a CR: the rewrite adds one.
    std::string oneOver = exact.substr(0, exact.size() - 2) + "v\n";
    ASSERT_EQ(4095u, oneOver.size());
    const std::string cutInPort = OutgrowingText("127.0.0.1:23456", 4052);
    ASSERT_EQ(4052u, cutInPort.size());
    const std::string rewritten = RewriteUnchanged(cutInPort);
    ASSERT_GT(rewritten.size(), 4095u);
    // The last 20 characters before the cut are 7 for the key, 10 for the address with its colon
    // and 3 of the port. Cut there, the text would still look valid but name port 234 instead of
    // 23456.
    ASSERT_EQ("gsaddr=127.0.0.1:234", rewritten.substr(4095 - 20, 20));
    struct Case {
        const char* name;
        std::string text;
        bool fits;
    } cases[] = {{"exactly 4095", exact, true}, {"4096 after the rewrite", oneOver, false},
                 {"cut within the port", cutInPort, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the table itself: each case must really fall on the side of the limit that it
        // claims.
        ASSERT_EQ(c.fits, RewriteUnchanged(c.text).size() <= 4095);
        std::vector<char> buffer = HostBuffer(c.text);
        const std::vector<char> before = buffer;
        std::wstring text, caption;
        bool told = false;
        ASSERT_TRUE(RunSheet(buffer.data(), [&](SheetDriver& d) {
            // Ok returns only when the sheet has handled the button. The message box must
            // therefore open after that, or this thread would be stuck here and could not close
            // it.
            d.Ok();
            // The case that fits can end only by running out of time, so it waits 1.5 seconds; the
            // others get the full time, which is used up only on failure.
            told = d.TakeMessageBox(&text, &caption, c.fits ? 1500 : 15000);
        }));
        EXPECT_EQ(!c.fits, told);
        if (c.fits) {
            EXPECT_EQ(c.text, std::string(buffer.data()));
            continue;
        }
        // A refused save must leave the whole buffer alone, not just the text.
        EXPECT_EQ(before, buffer);
        EXPECT_EQ(L"设置文本过长（超过4095个字符），设置未保存！", text);
        EXPECT_EQ(L"ui_tests", caption);
    }
}

// An unknown type selects nothing (-1) and is saved as an empty value, whereas an empty one shows
// JTAG and is saved as JTAG. Lower-case input is saved in the list's spelling.
TEST_F(Sheet, InterfaceTypeIsChosenByPrefixWithoutCase) {
    struct Case {
        const char* iftype;
        int selected;
        const char* saved;
    } cases[] = {{"swd", 1, "iftype=SWD\r\n"}, {"SWD", 1, "iftype=SWD\r\n"}, {"xyz", -1, "iftype=\r\n"},
                 {"", 0, "iftype=JTAG\r\n"}};
    for (const Case& c : cases) {
        std::string saved = Edit(std::string("[main]\r\niftype=") + c.iftype + "\r\n", [&](SheetDriver& d) {
            EXPECT_EQ(c.selected, d.Selected(IDC_IF_TYPE)) << c.iftype;
            d.Ok();
        });
        EXPECT_NE(std::string::npos, saved.find(c.saved)) << c.iftype << ": " << saved;
    }
}

TEST_F(Sheet, KeysLoadIntoTheControlsAndComeBackInTheStoresForm) {
    // Mixes what a load must handle: a comment, a second colon in gsaddr, code page 936 bytes, an
    // unknown key, a line without an equals sign, a blank line and another section. The key iftype
    // is absent on purpose.
    const std::string text =
        "; old comment\r\n[main]\r\ngsaddr=10.0.0.2:2331:x\r\ngspath=C:\\J\\JLinkGDBServer.exe\r\n"
        "initpath=C:\\\xD6\xD0\xCE\xC4\\gdb.jlink\r\nusejflash=1\r\njflashpath=C:\\J\\JFlashARM.exe\r\n"
        "jflashfile=C:\\p.jflash\r\nlivewatch=1\r\nextra=kept\r\nno equals\r\n\r\n[z]\r\nk=v\r\n";
    std::string saved = Edit(text, [](SheetDriver& d) {
        EXPECT_EQ("10.0.0.2", d.Text(IDC_TARGET_ADDR));
        // The address is split at its first colon, so everything behind that belongs to the port
        // box, and joining the two boxes again gives the original value.
        EXPECT_EQ("2331:x", d.Text(IDC_PORT));
        EXPECT_EQ("C:\\J\\JLinkGDBServer.exe", d.Text(IDC_GS_PATH));
        EXPECT_EQ("C:\\\xD6\xD0\xCE\xC4\\gdb.jlink", d.Text(IDC_INIT_PATH));
        EXPECT_TRUE(d.Checked(IDC_USE_JFLASH));
        for (int id : kFlashControls) EXPECT_TRUE(d.Enabled(id)) << id;
        EXPECT_EQ("C:\\J\\JFlashARM.exe", d.Text(IDC_JFLASH_PATH));
        EXPECT_EQ("C:\\p.jflash", d.Text(IDC_JFLASH_FILE));
        EXPECT_TRUE(d.Checked(IDC_LIVE_WATCH));
        d.Ok();
    });
    // The comment, the blank line and the line without an equals sign are gone, iftype has its
    // default, and the unknown key and the other section are kept. The order is alphabetical, not
    // that of the input.
    EXPECT_EQ("[main]\r\nextra=kept\r\ngsaddr=10.0.0.2:2331:x\r\ngspath=C:\\J\\JLinkGDBServer.exe\r\n"
              "iftype=JTAG\r\ninitpath=C:\\\xD6\xD0\xCE\xC4\\gdb.jlink\r\njflashfile=C:\\p.jflash\r\n"
              "jflashpath=C:\\J\\JFlashARM.exe\r\nlivewatch=1\r\nusejflash=1\r\n[z]\r\nk=v\r\n",
              saved);
}

// A path with brackets is a value: the sheet shows it, and the keys after
// it, and saves them again.
TEST_F(Sheet, AValueWithBracketsKeepsTheKeysAfterIt) {
    const std::string path = "D:\\\xB9\xCC\xBC\xFE[\xB1\xB8\xB7\xDD]\\init.txt";  // D:\固件[备份]\init.txt
    // The path comes first, so a parser that took its brackets for a section header would lose the
    // three keys behind it and the page would show their defaults.
    std::string saved = Edit("[main]\r\ninitpath=" + path + "\r\ngsaddr=10.0.0.9:3333\r\nusejflash=1\r\nlivewatch=1\r\n",
                             [&](SheetDriver& d) {
                                 EXPECT_EQ(path, d.Text(IDC_INIT_PATH));
                                 EXPECT_EQ("10.0.0.9", d.Text(IDC_TARGET_ADDR));
                                 EXPECT_EQ("3333", d.Text(IDC_PORT));
                                 EXPECT_TRUE(d.Checked(IDC_USE_JFLASH));
                                 EXPECT_TRUE(d.Checked(IDC_LIVE_WATCH));
                                 d.Ok();
                             });
    EXPECT_EQ("[main]\r\ngsaddr=10.0.0.9:3333\r\ngspath=\r\niftype=JTAG\r\ninitpath=" + path +
                  "\r\njflashfile=\r\njflashpath=\r\nlivewatch=1\r\nusejflash=1\r\n",
              saved);
}

TEST_F(Sheet, EditedControlsAreSaved) {
    std::string saved = Edit("", [](SheetDriver& d) {
        d.SetText(IDC_TARGET_ADDR, "");
        d.SetText(IDC_PORT, "");
        d.SetCheck(IDC_USE_JFLASH, true);
        EXPECT_TRUE(d.Enabled(IDC_JFLASH_PATH));
        d.SetText(IDC_JFLASH_FILE, "C:\\b.jflash");
        d.Notify(IDC_JFLASH_FILE, CBN_EDITCHANGE);
        // CB_SETCURSEL raises no notification, so SWD in the saved text shows that the choice is
        // read from the control itself.
        SendMessageW(d.Item(IDC_IF_TYPE), CB_SETCURSEL, 1, 0);
        d.SetCheck(IDC_LIVE_WATCH, true);
        d.Ok();
    });
    // With both boxes empty the joining colon is still written, so gsaddr becomes a lone colon and
    // not an empty value.
    EXPECT_EQ("[main]\r\ngsaddr=:\r\ngspath=\r\niftype=SWD\r\ninitpath=\r\njflashfile=C:\\b.jflash\r\n"
              "jflashpath=\r\nlivewatch=1\r\nusejflash=1\r\n",
              saved);
}

TEST_F(Sheet, HistoriesAfterOkInTheRegistry) {
    // 3 + 297 = 300 characters, longer than the 259 that a history entry keeps.
    const std::string longPath = "C:\\" + std::string(297, 'q');
    Edit("", [&](SheetDriver& d) {
        d.SetText(IDC_GS_PATH, "C:\\Tools\\JLinkGDBServer.exe");
        d.SetText(IDC_INIT_PATH, longPath);
        d.Ok();
    });
    const char* key = HISTORY_KEYS[0];
    RawValue count = ReadRaw(key, L"FileCount");
    ASSERT_TRUE(count.found);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), count.type);
    ASSERT_EQ(4u, count.data.size());
    // Counts the slots, not the used ones: it is five although only one path was entered.
    EXPECT_EQ(5u, *reinterpret_cast<const DWORD*>(count.data.data()));
    RawValue first = ReadRaw(key, L"File0");
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), first.type);
    EXPECT_EQ(L"C:\\Tools\\JLinkGDBServer.exe", RawText(first));
    for (const wchar_t* name : {L"File1", L"File2", L"File3", L"File4"}) {
        RawValue rest = ReadRaw(key, name);
        EXPECT_TRUE(rest.found) << name;
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), rest.type);
        // Unused slots are written as strings of zero bytes, without even a NUL. ReadRaw is needed
        // to see this.
        EXPECT_EQ(0u, rest.data.size()) << name;
    }
    EXPECT_FALSE(ReadRaw(key, L"File5").found);
    EXPECT_EQ(WidenCp936(longPath.substr(0, 259)), RawText(ReadRaw(HISTORY_KEYS[1], L"File0")));
    // The J-Flash path was never set, yet its first slot exists and is empty.
    EXPECT_EQ(0u, ReadRaw(HISTORY_KEYS[2], L"File0").data.size());

    // The next opening lists them, and a path typed again stands once, on top.
    Edit("", [&](SheetDriver& d) {
        EXPECT_EQ((Items{"C:\\Tools\\JLinkGDBServer.exe", kClear}), d.Items(IDC_GS_PATH));
        EXPECT_EQ((Items{longPath.substr(0, 259), kClear}), d.Items(IDC_INIT_PATH));
        // Puts a second path above the first, so the run after this one has to move an older entry
        // up instead of finding it on top already.
        d.SetText(IDC_GS_PATH, "D:\\Other.exe");
        d.Ok();
    });
    Edit("", [&](SheetDriver& d) {
        d.SetText(IDC_GS_PATH, "C:\\Tools\\JLinkGDBServer.exe");
        d.Ok();
    });
    HistoryList list;
    ReadHistory(key, &list);
    EXPECT_EQ((HistoryList{"C:\\Tools\\JLinkGDBServer.exe", "D:\\Other.exe"}), list);
}

TEST_F(Sheet, DropDownWithAPrefixDeletesTheLongerEntry) {
    StoreHistory(HISTORY_KEYS[0], {"C:\\Tools\\JLink\\JLinkGDBServer.exe", "D:\\x.exe"});
    StoreHistory(HISTORY_KEYS[1], {"1", "2", "3", "4", "5"});
    Edit("", [](SheetDriver& d) {
        // Leading blanks are dropped and case is ignored. The typed text is then a prefix of the
        // stored C:\Tools entry, which it replaces, while D:\x.exe has nothing in common with it
        // and stays.
        d.SetText(IDC_GS_PATH, "  c:\\tools\\jlink");
        d.Notify(IDC_GS_PATH, CBN_DROPDOWN);
        EXPECT_EQ((Items{"c:\\tools\\jlink", "D:\\x.exe", kClear}), d.Items(IDC_GS_PATH));
        EXPECT_EQ("c:\\tools\\jlink", d.Text(IDC_GS_PATH));
        EXPECT_EQ(0, d.Selected(IDC_GS_PATH));

        d.SetText(IDC_INIT_PATH, "new");
        d.Notify(IDC_INIT_PATH, CBN_DROPDOWN);
        // The list holds five paths: the new one goes on top, 1 to 4 move down and 5 drops out.
        // The clear entry does not count towards the five.
        EXPECT_EQ((Items{"new", "1", "2", "3", "4", kClear}), d.Items(IDC_INIT_PATH));
        d.Cancel();
    });
}

TEST_F(Sheet, ChoosingClearHistory) {
    StoreHistory(HISTORY_KEYS[0], {"C:\\a.exe", "C:\\b.exe"});
    StoreHistory(HISTORY_KEYS[1], {"C:\\a.jlink"});
    Edit("[main]\r\ngspath=C:\\keep.exe\r\n", [](SheetDriver& d) {
        // Two paths are listed at 0 and 1, so index 2 is the clear entry.
        SendMessageW(d.Item(IDC_GS_PATH), CB_SETCURSEL, 2, 0);
        // Selecting an entry puts its text into the box, so the path is set again before the page
        // is notified. The page then keeps that text as the only path in the list.
        SetWindowTextW(d.Item(IDC_GS_PATH), L"C:\\keep.exe");
        d.Notify(IDC_GS_PATH, CBN_SELCHANGE);
        EXPECT_EQ((Items{"C:\\keep.exe", kClear}), d.Items(IDC_GS_PATH));
        EXPECT_EQ("C:\\keep.exe", d.Text(IDC_GS_PATH));

        SendMessageW(d.Item(IDC_INIT_PATH), CB_SETCURSEL, 1, 0);
        SetWindowTextW(d.Item(IDC_INIT_PATH), L"");
        d.Notify(IDC_INIT_PATH, CBN_SELCHANGE);
        // With an empty box there is no path to keep, so only the clear entry remains.
        EXPECT_EQ(Items{kClear}, d.Items(IDC_INIT_PATH));
        EXPECT_EQ("", d.Text(IDC_INIT_PATH));

        // Choosing a listed path makes it the box's text.
        SendMessageW(d.Item(IDC_GS_PATH), CB_SETCURSEL, 0, 0);
        d.Notify(IDC_GS_PATH, CBN_SELCHANGE);
        EXPECT_EQ("C:\\keep.exe", d.Text(IDC_GS_PATH));
        d.Ok();
    });
    HistoryList gs, init;
    // Read back from the registry after OK, which shows that the clearing was saved and did not
    // just change the lists on screen.
    ReadHistory(HISTORY_KEYS[0], &gs);
    ReadHistory(HISTORY_KEYS[1], &init);
    EXPECT_EQ(HistoryList{"C:\\keep.exe"}, gs);
    EXPECT_TRUE(init.empty());
}

// Drops the list down and clicks an entry (-1: the last one), as the user does.
void ClickListEntry(const SheetDriver& d, int id, int index) {
    HWND box = d.Item(id);
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetComboBoxInfo(box, &info));
    SendMessageW(box, CB_SHOWDROPDOWN, TRUE, 0);
    // The list's count includes the clear entry, so the last index is that entry when -1 is
    // passed.
    if (index < 0) index = static_cast<int>(SendMessageW(box, CB_GETCOUNT, 0, 0)) - 1;
    RECT item{};
    SendMessageW(info.hwndList, LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&item));
    // Relative to the list window, as the mouse messages expect. SetCursorPos needs screen
    // coordinates, hence the converted copy below.
    POINT centre{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    LPARAM at = MAKELPARAM(centre.x, centre.y);
    // The cursor too: the system's own mouse moves (when the list opens
    // under it, say) track the entry under the real cursor, which an
    // earlier program in the same Wine server may have left over another
    // entry of this list.
    POINT screen = centre;
    ClientToScreen(info.hwndList, &screen);
    SetCursorPos(screen.x, screen.y);
    // The move comes before the press so that the list already tracks this entry; the release
    // completes the choice.
    SendMessageW(info.hwndList, WM_MOUSEMOVE, 0, at);
    SendMessageW(info.hwndList, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(info.hwndList, WM_LBUTTONUP, 0, at);
}

// Once the UI thread has handled a click into the box's list: the list has
// closed (bounded), and what was sent meanwhile is handled.
void Settle(const SheetDriver& d, int id) {
    const DWORD end = GetTickCount() + 10000;
    while (SendMessageW(d.Item(id), CB_GETDROPPEDSTATE, 0, 0) && GetTickCount() < end) Sleep(5);
    // WM_NULL does nothing by itself, but the send returns only when the UI thread has taken it.
    SendMessageW(d.page(), WM_NULL, 0, 0);
}

// True once the check holds: what a click changes may be handled after the
// list closed. Bounded.
template <typename Check>
bool Eventually(Check check) {
    // The check runs before the time is looked at, so it is tried at least once. Ten seconds is
    // the limit; a check that holds at once costs no wait.
    const DWORD end = GetTickCount() + 10000;
    while (!check()) {
        if (GetTickCount() >= end) return false;
        Sleep(5);
    }
    return true;
}

// Goes through the combo box's own list window, so the control itself raises the notifications and
// their order, unlike the test above, which sends them by hand.
TEST_F(Sheet, ClickingClearHistoryInTheList) {
    StoreHistory(HISTORY_KEYS[0], {"C:\\a.exe", "C:\\b.exe"});
    StoreHistory(HISTORY_KEYS[1], {"C:\\a.jlink"});
    Edit("[main]\r\ngspath=C:\\keep.exe\r\n", [](SheetDriver& d) {
        ClickListEntry(d, IDC_GS_PATH, -1);
        Settle(d, IDC_GS_PATH);
        EXPECT_TRUE(Eventually([&] { return d.Items(IDC_GS_PATH) == Items{"C:\\keep.exe", kClear}; }));
        // Repeats the condition just waited for, because this form prints both lists when they
        // differ.
        EXPECT_EQ((Items{"C:\\keep.exe", kClear}), d.Items(IDC_GS_PATH));
        EXPECT_EQ("C:\\keep.exe", d.Text(IDC_GS_PATH));
        SetWindowTextW(d.Item(IDC_INIT_PATH), L"");
        ClickListEntry(d, IDC_INIT_PATH, -1);
        Settle(d, IDC_INIT_PATH);
        EXPECT_TRUE(Eventually([&] { return d.Items(IDC_INIT_PATH) == Items{kClear}; }));
        EXPECT_EQ(Items{kClear}, d.Items(IDC_INIT_PATH));
        EXPECT_EQ("", d.Text(IDC_INIT_PATH));
        // After the clearing, index 0 is the path that was kept.
        ClickListEntry(d, IDC_GS_PATH, 0);
        Settle(d, IDC_GS_PATH);
        EXPECT_EQ("C:\\keep.exe", d.Text(IDC_GS_PATH));
        d.Ok();
    });
}

// The page picks the box by the cursor's position, so the cursor is moved before every drop. Each
// message gets a fresh handle, as the receiver releases the one it is given.
TEST_F(Sheet, DropsGoToTheBoxUnderTheCursor) {
    Edit("", [](SheetDriver& d) {
        // 6018 takes the drop itself and hands it to the page.
        ASSERT_TRUE(SetCursorPos(CentreOf(d.Item(IDC_GS_PATH)).x, CentreOf(d.Item(IDC_GS_PATH)).y));
        SendMessageW(d.Item(IDC_GS_PATH), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(L"C:\\drop\\srv.exe")), 0);
        EXPECT_EQ("C:\\drop\\srv.exe", d.Text(IDC_GS_PATH));

        POINT init = CentreOf(d.Item(IDC_INIT_PATH));
        SetCursorPos(init.x, init.y);
        SendMessageW(d.page(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(L"C:\\" + std::wstring(300, L'w'))), 0);
        // The dropped path has 3 + 300 characters and is cut to 259, which leaves 256 of the
        // letters.
        EXPECT_EQ("C:\\" + std::string(256, 'w'), d.Text(IDC_INIT_PATH));

        // The flash boxes take drops only while 6008 is checked.
        POINT jflash = CentreOf(d.Item(IDC_JFLASH_PATH));
        SetCursorPos(jflash.x, jflash.y);
        SendMessageW(d.page(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(L"C:\\J\\JFlashARM.exe")), 0);
        // The same drop is sent twice, and only the check box changes in between, so it alone
        // decides whether the path is taken.
        EXPECT_EQ("", d.Text(IDC_JFLASH_PATH));
        d.SetCheck(IDC_USE_JFLASH, true);
        SendMessageW(d.page(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(L"C:\\J\\JFlashARM.exe")), 0);
        EXPECT_EQ("C:\\J\\JFlashARM.exe", d.Text(IDC_JFLASH_PATH));

        // Outside the boxes nothing changes.
        POINT port = CentreOf(d.Item(IDC_PORT));
        SetCursorPos(port.x, port.y);
        SendMessageW(d.page(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(L"C:\\x")), 0);
        EXPECT_EQ("2331", d.Text(IDC_PORT));
        d.Ok();
    });
}

TEST_F(Sheet, JFlashPathFilledFromTheServersFolder) {
    const std::string with = TempFolder("qmx-ui-with");
    const std::string without = TempFolder("qmx-ui-without");
    TouchFile(with + "\\JFlashARM.exe");
    Edit("", [&](SheetDriver& d) {
        // This folder exists but holds no JFlashARM.exe, so the box must stay empty: the fill
        // depends on the file and not just on the folder.
        d.SetText(IDC_GS_PATH, without + "\\JLinkGDBServer.exe");
        d.Notify(IDC_GS_PATH, CBN_EDITCHANGE);
        EXPECT_EQ("", d.Text(IDC_JFLASH_PATH));
        d.SetText(IDC_GS_PATH, with + "\\JLinkGDBServer.exe");
        d.Notify(IDC_GS_PATH, CBN_EDITCHANGE);
        EXPECT_EQ(with + "\\JFlashARM.exe", d.Text(IDC_JFLASH_PATH));
        d.Cancel();
    });
    // A path already set is never replaced.
    Edit("[main]\r\njflashpath=D:\\mine.exe\r\n", [&](SheetDriver& d) {
        // The folder does hold the file, so only the path already in the box can prevent the fill.
        d.SetText(IDC_GS_PATH, with + "\\JLinkGDBServer.exe");
        d.Notify(IDC_GS_PATH, CBN_EDITCHANGE);
        EXPECT_EQ("D:\\mine.exe", d.Text(IDC_JFLASH_PATH));
        d.Cancel();
    });
    // RemoveDirectoryA removes only empty folders, so the file has to go first.
    DeleteFileA((with + "\\JFlashARM.exe").c_str());
    RemoveDirectoryA(with.c_str());
    RemoveDirectoryA(without.c_str());
}

// A port on which nothing listens (for now).
std::string FreePortText() {
    uint16_t port = 0;
    // Port 0 lets the system choose a free port, which is returned through the pointer; closing
    // the socket then makes it refuse connections.
    plat::SocketFd s = plat::SocketListenLoopback(0, &port);
    plat::SocketClose(s);
    return std::to_string(port);
}

TEST_F(Sheet, RunButtonsReportFailuresInMessageBoxes) {
    // The page starts the server when its address accepts no connection.
    const std::string port = FreePortText();
    Edit("", [&](SheetDriver& d) {
        std::wstring text, caption;
        d.SetText(IDC_TARGET_ADDR, "127.0.0.1");
        d.SetText(IDC_PORT, port);
        // Posted, because a sent message would not return until the box is closed, and this thread
        // is the one that closes it.
        d.PostNotify(IDC_GS_RUN, BN_CLICKED);
        ASSERT_TRUE(d.TakeMessageBox(&text, &caption));
        EXPECT_EQ(L"GDB Server运行失败，请确认路径是否正确！", text);
        EXPECT_EQ(L"ui_tests", caption);

        // Enables the flash controls first; the run button belongs to that group.
        d.SetCheck(IDC_USE_JFLASH, true);
        d.PostNotify(IDC_JFLASH_RUN, BN_CLICKED);
        ASSERT_TRUE(d.TakeMessageBox(&text, &caption));
        EXPECT_EQ(L"JFlashARM运行失败，请确认路径是否正确！", text);

        // An empty path and a path to a missing file give different messages: the first asks to
        // check the path, the second says that the program does not exist.
        d.SetText(IDC_JFLASH_PATH, "C:\\nowhere\\JFlashARM.exe");
        d.PostNotify(IDC_JFLASH_RUN, BN_CLICKED);
        ASSERT_TRUE(d.TakeMessageBox(&text, &caption));
        while (!text.empty() && iswspace(text.back())) text.pop_back();
        EXPECT_EQ(L"J-Flash ARM Does Not Exist", text);
        d.Cancel();
    });
}

TEST_F(Sheet, ScriptGoesToTheEditorWindowAsARotatedRecord) {
    // Guards received between the window's callback and the checks at the end of the test.
    std::mutex lock;
    std::vector<std::pair<uintptr_t, std::vector<uint8_t>>> received;
    plat::HostWindow::Callbacks callbacks;
    callbacks.onCopyData = [&](uintptr_t id, const void* data, uint32_t size) {
        std::lock_guard<std::mutex> guard(lock);
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Copies the bytes, since the data of a copy-data message is valid only while the message
        // is being handled.
        received.emplace_back(id, std::vector<uint8_t>(bytes, bytes + size));
    };
    auto editor = plat::HostWindow::Create("QMX test editor", callbacks);
    ASSERT_NE(nullptr, editor);
    // Set before the sheet opens, so the edit button finds an editor window to send to.
    KeptHostValues().editorWindow = editor->handle();
    Edit("", [](SheetDriver& d) {
        // The leading blank and tab must not reach the editor: the record is compared with the
        // bare path below.
        d.SetText(IDC_INIT_PATH, " \tC:\\\xD6\xD0\xCE\xC4\\gdb.jlink");
        d.Notify(IDC_INIT_EDIT, BN_CLICKED);
        // A path that does not fit the record is not sent.
        d.SetText(IDC_INIT_PATH, "C:\\" + std::string(269, 'l'));
        // The path has 3 + 269 = 272 characters. This click is posted, as its handler opens a
        // message box; the one above only hands the record over and can be sent.
        d.PostNotify(IDC_INIT_EDIT, BN_CLICKED);
        std::wstring text, caption;
        ASSERT_TRUE(d.TakeMessageBox(&text, &caption));
        EXPECT_NE(std::wstring::npos, text.find(L"太长"));
        d.Cancel();
    });
    std::lock_guard<std::mutex> guard(lock);
    // Exactly one record: the path that was too long was refused as a whole, not cut and sent.
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(EDITOR_REQUEST_ID, received[0].first);
    ASSERT_EQ(EDITOR_REQUEST_SIZE, received[0].second.size());
    EXPECT_EQ("C:\\\xD6\xD0\xCE\xC4\\gdb.jlink", DecodeEditorRequest(received[0].second.data(), 272));
    EditorRequest expected;
    BuildEditorRequest("C:\\\xD6\xD0\xCE\xC4\\gdb.jlink", &expected);
    // Decoding shows that the path can be read back; this comparison fixes the exact bytes. It has
    // no bound of its own on the received data, so the size assertion above must come first.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), received[0].second.begin()));
}

TEST_F(Sheet, TooltipsInTheTablesOrder) {
    Edit("", [](SheetDriver& d) {
        ToolTipSearch search{d.page(), nullptr};
        // This code runs on the driving thread, so the UI thread's id is taken from the sheet; the
        // current thread's own windows would not include the tooltip.
        EnumThreadWindows(GetWindowThreadProcessId(d.sheet(), nullptr), FindToolTip,
                          reinterpret_cast<LPARAM>(&search));
        ASSERT_NE(nullptr, search.tip);
        const struct {
            int id;
            const wchar_t* text;
        } table[] = {{6001, L"设置GDB Server路径"},
                     {6004, L"运行GDB Server"},
                     {6018, L"GDB Server路径"},
                     {6022, L"设置接口类型"},
                     {6002, L"设置GDB Server监听地址，本机为localhost"},
                     {6003, L"设置GDB Server监听端口，JLinkGDBServer默认是2331"},
                     {6006, L"设置GDB初始化命令脚本路径"},
                     {6007, L"编辑GDB初始化命令脚本，使用Brevanto编辑脚本"},
                     {6019, L"GDB初始化命令脚本路径"},
                     {6008, L"选中，自动调用JFlashARM烧写Flash"},
                     {6020, L"JFlashARM路径"},
                     {6009, L"设置JFlashARM路径"},
                     {6010, L"运行JFlashARM"},
                     {6021, L"JFlashARM工程文件路径"},
                     {6012, L"设置JFlashARM工程文件路径"},
                     {6023, L"选中，目标运行时也能刷新内存；每次读取都会短暂暂停目标"}};
        const int count = static_cast<int>(sizeof table / sizeof table[0]);
        // Compared before the loop, so a tool that is missing from the table fails the test as
        // well as one too few.
        ASSERT_EQ(count, SendMessageW(search.tip, TTM_GETTOOLCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            wchar_t text[256] = L"";
            TTTOOLINFOW tool{};
            // The size without the structure's newest member, because older versions of the common
            // controls do not accept the full one.
            tool.cbSize = TTTOOLINFOW_V2_SIZE;
            tool.lpszText = text;
            ASSERT_TRUE(SendMessageW(search.tip, TTM_ENUMTOOLSW, i, reinterpret_cast<LPARAM>(&tool)));
            // Each tool is identified by its control's window handle, not by the control id.
            EXPECT_EQ(reinterpret_cast<UINT_PTR>(d.Item(table[i].id)), tool.uId) << i;
            EXPECT_STREQ(table[i].text, text) << i;
        }
        EXPECT_EQ(RGB(255, 255, 255), static_cast<COLORREF>(SendMessageW(search.tip, TTM_GETTIPBKCOLOR, 0, 0)));
        EXPECT_EQ(RGB(0, 0, 0), static_cast<COLORREF>(SendMessageW(search.tip, TTM_GETTIPTEXTCOLOR, 0, 0)));
        // Delays are in milliseconds: a tip appears after 50 and stays for 8 seconds.
        EXPECT_EQ(50, SendMessageW(search.tip, TTM_GETDELAYTIME, TTDT_INITIAL, 0));
        EXPECT_EQ(8000, SendMessageW(search.tip, TTM_GETDELAYTIME, TTDT_AUTOPOP, 0));
        d.Cancel();
    });
}

TEST_F(Sheet, EveryControlOfThePage) {
    Edit("", [](SheetDriver& d) {
        const struct {
            int id;  // 0: found by its text
            const wchar_t* cls;
            // Dialog units, converted below. A height of 0 is not compared; the combo boxes have
            // it, as their closed height follows from the font.
            int x, y, w, h;
            const wchar_t* text;
            DWORD style;  // bits that must be set (the controls keep these)
        } table[] = {
            {0, L"Button", 3, 5, 312, 108, L"GDBServer设置", BS_GROUPBOX},
            {0, L"Static", 8, 18, 83, 8, L"JLinkGDBServer路径：", 0},
            {6018, L"ComboBox", 89, 15, 167, 0, L"", CBS_DROPDOWN | CBS_AUTOHSCROLL},
            {6001, L"Button", 262, 15, 19, 14, L"...", 0},
            {6004, L"Button", 285, 15, 25, 14, L"配置", 0},
            {0, L"Static", 8, 35, 41, 8, L"接口类型：", 0},
            {6022, L"ComboBox", 89, 33, 88, 0, L"JTAG", CBS_DROPDOWNLIST},
            {0, L"Static", 8, 55, 41, 8, L"目标地址：", 0},
            {6002, L"Edit", 89, 52, 88, 14, L"localhost", ES_AUTOHSCROLL},
            {0, L"Static", 8, 75, 25, 8, L"端口：", 0},
            {6003, L"Edit", 89, 72, 88, 14, L"2331", ES_AUTOHSCROLL},
            {0, L"Static", 8, 95, 64, 8, L"初始化命令脚本：", 0},
            {6019, L"ComboBox", 89, 93, 167, 0, L"", CBS_DROPDOWN | CBS_AUTOHSCROLL},
            {6006, L"Button", 262, 92, 19, 14, L"...", 0},
            {6007, L"Button", 285, 92, 25, 14, L"编辑", 0},
            {0, L"Button", 3, 120, 312, 71, L"Flash烧写", BS_GROUPBOX},
            {6008, L"Button", 9, 134, 83, 10, L"使用JFlashARM烧写", BS_AUTOCHECKBOX},
            {6014, L"Static", 9, 150, 60, 8, L"JFlashARM路径：", 0},
            {6020, L"ComboBox", 89, 147, 167, 0, L"", CBS_DROPDOWN | CBS_AUTOHSCROLL},
            {6009, L"Button", 262, 147, 19, 14, L"...", 0},
            {6010, L"Button", 285, 147, 25, 14, L"配置", 0},
            {6015, L"Static", 9, 173, 64, 8, L"jflash工程文件：", 0},
            {6021, L"ComboBox", 89, 171, 167, 0, L"", CBS_DROPDOWN | CBS_AUTOHSCROLL},
            {6012, L"Button", 262, 170, 19, 14, L"...", 0},
            {6023, L"Button", 9, 197, 150, 10, L"运行时刷新内存（短暂暂停目标）", BS_AUTOCHECKBOX},
        };
        for (const auto& c : table) {
            // Controls without an id of their own are found by class and exact text, so a changed
            // label shows up here as a missing window.
            HWND w = c.id ? d.Item(c.id) : FindWindowExW(d.page(), nullptr, c.cls, c.text);
            ASSERT_NE(nullptr, w) << c.id << " " << Cp936(c.text);
            wchar_t cls[64] = L"", text[128] = L"";
            GetClassNameW(w, cls, 64);
            GetWindowTextW(w, text, 128);
            EXPECT_EQ(0, _wcsicmp(c.cls, cls)) << c.id;
            EXPECT_STREQ(c.text, text) << c.id;
            // Only the listed bits are compared, so further styles do not fail the test, and a row
            // with 0 checks nothing here.
            EXPECT_EQ(c.style, static_cast<DWORD>(GetWindowLongW(w, GWL_STYLE)) & c.style) << c.id;
            // Position and size convert separately, as the dialog manager does.
            RECT place = {c.x, c.y, c.w, c.h};
            // Right and bottom hold width and height here, not edges, so each is rounded on its
            // own. With a base unit of 6 pixels, x = 89 gives 134 and a width of 167 gives 251,
            // together 385, while an edge at 256 would give 384.
            MapDialogRect(d.page(), &place);
            RECT actual;
            GetWindowRect(w, &actual);
            // Treats the rectangle as two points and moves both from screen to page coordinates.
            MapWindowPoints(nullptr, d.page(), reinterpret_cast<POINT*>(&actual), 2);
            EXPECT_EQ(place.left, actual.left) << c.id << " " << Cp936(c.text);
            EXPECT_EQ(place.top, actual.top) << c.id << " " << Cp936(c.text);
            EXPECT_EQ(place.right, actual.right - actual.left) << c.id << " " << Cp936(c.text);
            if (c.h) {
                EXPECT_EQ(place.bottom, actual.bottom - actual.top) << c.id << " " << Cp936(c.text);
            }
            if (std::wcscmp(c.cls, L"Edit") == 0) {
                // The frame may be a plain border or a sunken client edge, depending on how the
                // system draws the dialog, so either passes.
                EXPECT_TRUE((GetWindowLongW(w, GWL_STYLE) & WS_BORDER) ||
                            (GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_CLIENTEDGE))
                    << c.id;
            }
        }
        EXPECT_TRUE(GetWindowLongW(d.Item(6018), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
        EXPECT_TRUE(GetWindowLongW(d.page(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
        // Only the first path box takes drops itself; a drop over this one goes to the page, which
        // finds the box under the cursor.
        EXPECT_FALSE(GetWindowLongW(d.Item(6019), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
        LOGFONTW font{};
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(d.page(), WM_GETFONT, 0, 0)), sizeof font, &font);
        HDC dc = GetDC(d.page());
        // A negative height means the character height without internal leading. Eight points at
        // 96 dpi give 8 * 96 / 72, rounded to 11, so -11.
        EXPECT_EQ(-MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72), font.lfHeight);
        EXPECT_STREQ(L"MS Shell Dlg", font.lfFaceName);
        ReleaseDC(d.page(), dc);
        RECT size = {0, 0, 318, 212};
        MapDialogRect(d.page(), &size);
        RECT client;
        GetClientRect(d.page(), &client);
        // A client rectangle starts at 0, 0, so right and bottom are the page's width and height.
        EXPECT_EQ(size.right, client.right);
        EXPECT_EQ(size.bottom, client.bottom);
        d.Cancel();
    });
}

TEST_F(Sheet, TheShippedLibraryShowsTheSheetFromItsOwnResources) {
    // Declared first, so it outlives the sheet: the edit function called below is code inside this
    // library.
    plat::LoadedLibrary library;
    ASSERT_TRUE(library.Open(plat::ExecutableDirectory() + "\\" + plat::kDriverLibraryName)) << library.Error();
    // The library's exported entry point; it fills the descriptor, from which only editSettings is
    // used here.
    auto getQmx = reinterpret_cast<GetQMXFn>(library.Symbol("GetQMX"));
    ASSERT_NE(nullptr, getQmx);
    DriverDescriptor descriptor{};
    getQmx(&descriptor);
    HMODULE module = GetModuleHandleA(plat::kDriverLibraryName);
    std::vector<char> buffer = HostBuffer("[main]\r\niftype=SWD\r\n");
    ASSERT_TRUE(RunSheet(
        buffer.data(),
        [&](SheetDriver& d) {
            // The page must belong to the library's module. Resources looked up in the running
            // program instead would give the test program's handle.
            EXPECT_EQ(reinterpret_cast<LONG_PTR>(module), GetWindowLongPtrW(d.page(), GWLP_HINSTANCE));
            EXPECT_EQ("SWD", d.Text(IDC_IF_TYPE));
            d.Ok();
        },
        descriptor.editSettings));
    EXPECT_EQ("[main]\r\ngsaddr=localhost:2331\r\ngspath=\r\niftype=SWD\r\ninitpath=\r\njflashfile=\r\n"
              "jflashpath=\r\nlivewatch=0\r\nusejflash=0\r\n",
              std::string(buffer.data()));
}
