// Waits for the settings sheet of another process, optionally types a port
// into it, and presses OK: lets a script check what a host gets back.
//   sheet_press [PORT]
#include <windows.h>
#include <commctrl.h>

#include <cstdio>

int main(int argc, char** argv) {
    HWND sheet = nullptr;
    for (int waited = 0; !sheet && waited < 60000; waited += 50) {
        sheet = FindWindowW(L"#32770", L"QMX_JLink_CM配置");
        if (!sheet) Sleep(50);
    }
    if (!sheet) {
        std::fprintf(stderr, "no settings sheet showed\n");
        return 1;
    }
    HWND page = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    if (argc > 1) SetDlgItemTextA(page, 6003, argv[1]);
    SendMessageW(sheet, PSM_PRESSBUTTON, PSBTN_OK, 0);
    return 0;
}
