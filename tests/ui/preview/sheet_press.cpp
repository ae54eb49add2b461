// Waits for the settings sheet of another process, optionally types a port
// into it, and presses OK: lets a script check what a host gets back.
//   sheet_press [--message-box] [PORT]
// With --message-box a message box of the sheet's thread must follow OK: its
// text is printed (UTF-8, one line) and the box closed with OK.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct BoxSearch {
    HWND exclude;
    HWND found;
};

BOOL CALLBACK FindBox(HWND w, LPARAM context) {
    auto* search = reinterpret_cast<BoxSearch*>(context);
    wchar_t cls[32] = L"";
    GetClassNameW(w, cls, 32);
    if (w == search->exclude || std::wcscmp(cls, L"#32770") != 0 || !IsWindowVisible(w)) return TRUE;
    search->found = w;
    return FALSE;
}

BOOL CALLBACK FindStaticText(HWND w, LPARAM context) {
    wchar_t cls[32] = L"", text[512] = L"";
    GetClassNameW(w, cls, 32);
    GetWindowTextW(w, text, 512);
    if (_wcsicmp(cls, L"Static") != 0 || !text[0]) return TRUE;
    *reinterpret_cast<std::wstring*>(context) = text;
    return FALSE;
}

std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// The message box the sheet's thread shows once the sheet has gone.
bool TakeMessageBox(HWND sheet, DWORD thread) {
    for (int waited = 0; waited < 30000; waited += 50) {
        BoxSearch search{sheet, nullptr};
        EnumThreadWindows(thread, FindBox, reinterpret_cast<LPARAM>(&search));
        if (search.found) {
            std::wstring text;
            EnumChildWindows(search.found, FindStaticText, reinterpret_cast<LPARAM>(&text));
            std::printf("message box: %s\n", Utf8(text).c_str());
            std::fflush(stdout);
            SendMessageW(search.found, WM_COMMAND, IDOK, 0);
            return true;
        }
        Sleep(50);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool messageBox = argc > 1 && std::strcmp(argv[1], "--message-box") == 0;
    const char* port = argc > (messageBox ? 2 : 1) ? argv[messageBox ? 2 : 1] : nullptr;
    HWND sheet = nullptr;
    for (int waited = 0; !sheet && waited < 60000; waited += 50) {
        sheet = FindWindowW(L"#32770", L"QMX_JLink_CM配置");
        if (!sheet) Sleep(50);
    }
    if (!sheet) {
        std::fprintf(stderr, "no settings sheet showed\n");
        return 1;
    }
    DWORD thread = GetWindowThreadProcessId(sheet, nullptr);
    HWND page = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    if (port) SetDlgItemTextA(page, 6003, port);
    SendMessageW(sheet, PSM_PRESSBUTTON, PSBTN_OK, 0);
    if (messageBox && !TakeMessageBox(sheet, thread)) {
        std::fprintf(stderr, "no message box followed OK\n");
        return 1;
    }
    return 0;
}
