/*
 * Wraps the settings page in a modal property sheet and reports whether it was confirmed. The
 * constructor loads the page, DoModal shows it, and the callback adjusts the sheet while Windows
 * builds it.
 */
#include "ui/win32/config_dlg.h"

#include "ui/win32/wide_text.h"

namespace {
const wchar_t kSheetCaption[] = L"QMX_JLink_CM配置";

// The sheet's template as the dialog manager sees it, either form.
struct DialogTemplateEx {
    WORD dlgVer;
    WORD signature;
    DWORD helpID;
    DWORD exStyle;
    DWORD style;
};
}  // namespace

CConfigDlg::CConfigDlg(SettingsMap* config) { m_page.LoadFromConfig(config); }

int CALLBACK CConfigDlg::SheetCallback(HWND sheet, UINT message, LPARAM lParam) {
    if (message == PSCB_PRECREATE && lParam) {
        // No "?" button: the page has no context help.
        auto* ex = reinterpret_cast<DialogTemplateEx*>(lParam);
        // An extended template is known by 0xFFFF in its second word; its style lies at another
        // offset than in the plain form.
        if (ex->signature == 0xFFFF) ex->style &= ~static_cast<DWORD>(DS_CONTEXTHELP);
        else reinterpret_cast<DLGTEMPLATE*>(lParam)->style &= ~static_cast<DWORD>(DS_CONTEXTHELP);
    } else if (message == PSCB_INITIALIZED) {
        SetWindowTextW(sheet, kSheetCaption);
    }
    return 0;
}

INT_PTR CConfigDlg::DoModal() {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    // The page description points back to m_page, so this object must stay in place until
    // PropertySheetW returns.
    PROPSHEETPAGEW page = m_page.Description();
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof header;
    header.dwFlags = m_flags;
    header.hwndParent = GetActiveWindow();
    header.hInstance = ResourceModule();
    header.nPages = 1;
    header.nStartPage = 0;
    header.ppsp = &page;
    header.pfnCallback = SheetCallback;
    PropertySheetW(&header);
    // The answer comes from the page, so a sheet that could not be created also counts as
    // cancelled.
    return m_page.Confirmed() ? IDOK : IDCANCEL;
}
