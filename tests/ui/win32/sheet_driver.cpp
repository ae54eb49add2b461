/*
 * Runs a modal settings sheet on the calling thread while a second thread finds its window and
 * works the controls through window messages. RunSheet starts that thread before the edit call,
 * because the call blocks until the sheet closes, and joins it afterwards. The finders are
 * enumeration callbacks that report through a pointer in the LPARAM and see only the UI thread's
 * windows. A sent message returns once the UI thread has handled it, so state can be read straight
 * after; a posted one returns at once.
 */
#include "tests/ui/win32/sheet_driver.h"

#include <commctrl.h>

#include <cstring>
#include <thread>

#include "driver/operations.h"
#include "ui/win32/wide_text.h"

const wchar_t kSheetCaption[] = L"QMX_JLink_CM配置";

// The page handle is asked for once, so Item looks controls up on the page that was current at
// construction.
SheetDriver::SheetDriver(HWND sheet, DWORD uiThread)
    : sheet_(sheet),
      page_(reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0))),
      uiThread_(uiThread) {}

void SheetDriver::SetText(int id, const std::string& text) const {
    SendMessageW(Item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(WidenCp936(text).c_str()));
}

std::string SheetDriver::Text(int id) const { return WindowTextCp936(Item(id)); }

std::vector<std::string> SheetDriver::Items(int id) const {
    std::vector<std::string> items;
    LRESULT n = SendMessageW(Item(id), CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        wchar_t buffer[1024] = L"";
        LRESULT length = SendMessageW(Item(id), CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buffer));
        // A failed CB_GETLBTEXT returns a negative value, which becomes an empty string here
        // instead of a huge length.
        items.push_back(NarrowCp936(std::wstring(buffer, length > 0 ? length : 0)));
    }
    return items;
}

int SheetDriver::Selected(int id) const { return static_cast<int>(SendMessageW(Item(id), CB_GETCURSEL, 0, 0)); }

bool SheetDriver::Checked(int id) const { return SendMessageW(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }

bool SheetDriver::Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }

void SheetDriver::Notify(int id, int code) const {
    SendMessageW(page_, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(Item(id)));
}

void SheetDriver::PostNotify(int id, int code) const {
    PostMessageW(page_, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(Item(id)));
}

void SheetDriver::SetCheck(int id, bool on) const {
    // BM_SETCHECK changes the mark without raising BN_CLICKED, so the page hears of it only
    // through the Notify that follows.
    SendMessageW(Item(id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    Notify(id, BN_CLICKED);
}

namespace {

struct BoxSearch {
    HWND exclude;
    HWND found;
};

BOOL CALLBACK FindBox(HWND w, LPARAM context) {
    auto* search = reinterpret_cast<BoxSearch*>(context);
    wchar_t cls[32] = L"";
    GetClassNameW(w, cls, 32);
    // The sheet is a #32770 window too, so without the exclusion it would be taken for the message
    // box.
    if (w != search->exclude && std::wcscmp(cls, L"#32770") == 0 && IsWindowVisible(w)) {
        search->found = w;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK FindStaticText(HWND w, LPARAM context) {
    wchar_t cls[32] = L"";
    GetClassNameW(w, cls, 32);
    wchar_t text[512] = L"";
    GetWindowTextW(w, text, 512);
    // The icon of a message box is also a Static but has no text, so the first one with text is
    // the message.
    if (_wcsicmp(cls, L"Static") == 0 && text[0]) {
        *reinterpret_cast<std::wstring*>(context) = text;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

bool SheetDriver::TakeMessageBox(std::wstring* text, std::wstring* caption, int timeoutMs) const {
    // Polls every 20 ms: 15000 gives 750 looks. A timeout of zero returns false without looking.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        BoxSearch search{sheet_, nullptr};
        EnumThreadWindows(uiThread_, FindBox, reinterpret_cast<LPARAM>(&search));
        if (search.found) {
            text->clear();
            EnumChildWindows(search.found, FindStaticText, reinterpret_cast<LPARAM>(text));
            wchar_t title[256] = L"";
            GetWindowTextW(search.found, title, 256);
            *caption = title;
            // Text and caption are read before this, since OK destroys the box.
            SendMessageW(search.found, WM_COMMAND, IDOK, 0);
            return true;
        }
        Sleep(20);
    }
    return false;
}

void SheetDriver::Ok() const { SendMessageW(sheet_, PSM_PRESSBUTTON, PSBTN_OK, 0); }

void SheetDriver::Cancel() const { SendMessageW(sheet_, PSM_PRESSBUTTON, PSBTN_CANCEL, 0); }

namespace {

BOOL CALLBACK FindSheet(HWND w, LPARAM context) {
    wchar_t cls[32] = L"", caption[64] = L"";
    GetClassNameW(w, cls, 32);
    GetWindowTextW(w, caption, 64);
    // Message boxes share the class, so the caption has to match as well.
    if (std::wcscmp(cls, L"#32770") != 0 || std::wcscmp(caption, kSheetCaption) != 0) return TRUE;
    *reinterpret_cast<HWND*>(context) = w;
    return FALSE;
}

// The sheet of the test's own thread, not one that another program shows.
HWND WaitForSheet(DWORD uiThread, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        HWND sheet = nullptr;
        EnumThreadWindows(uiThread, FindSheet, reinterpret_cast<LPARAM>(&sheet));
        if (sheet) return sheet;
        Sleep(20);
    }
    return nullptr;
}

BOOL CALLBACK CloseDialog(HWND w, LPARAM) {
    wchar_t cls[32] = L"";
    GetClassNameW(w, cls, 32);
    // Posted, so this thread does not wait for whatever the dialog does on closing.
    if (std::wcscmp(cls, L"#32770") == 0) PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
    return TRUE;
}

}  // namespace

bool RunSheet(char* buffer, const std::function<void(SheetDriver&)>& drive, EditSettingsCall edit) {
    DWORD uiThread = GetCurrentThreadId();
    bool shown = false;
    std::thread driver([&] {
        HWND sheet = WaitForSheet(uiThread, 20000);
        if (!sheet) {
            // Whatever did show must not keep the test's thread forever.
            for (int i = 0; i < 50; ++i) {
                EnumThreadWindows(uiThread, CloseDialog, 0);
                Sleep(100);
            }
            return;
        }
        shown = true;
        SheetDriver d(sheet, uiThread);
        drive(d);
        for (int i = 0; i < 500 && IsWindow(sheet); ++i) {
            // Runs at i = 49, 99, ... 499, so a sheet left open is cancelled after about one
            // second and then retried, ten times in all.
            if (i % 50 == 49) EnumThreadWindows(uiThread, CloseDialog, 0);
            Sleep(20);
        }
    });
    (edit ? edit : EditSettings)(buffer);
    // After the join no other thread touches shown or the captured references.
    driver.join();
    return shown;
}

std::vector<char> HostBuffer(const std::string& text) {
    std::vector<char> buffer(4096);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>('A' + i % 26);
    // The NUL is copied as well, so the text may have at most 4095 bytes.
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    return buffer;
}
