// The settings sheet "QMX_JLink_CM配置" with its one page.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "config/settings_store.h"
#include "ui/win32/main_setting_dlg.h"

class CConfigDlg {
public:
    // The page loads its fields from the store at once.
    explicit CConfigDlg(SettingsMap* config);

    CMainSettingDlg& Page() { return m_page; }
    // The sheet shows OK and Cancel only.
    void RemoveApplyButton() { m_flags |= PSH_NOAPPLYNOW; }

    // Shows the sheet modally, owned by the calling thread's active window;
    // IDOK when OK saved the page, else IDCANCEL.
    INT_PTR DoModal();

private:
    static int CALLBACK SheetCallback(HWND sheet, UINT message, LPARAM lParam);

    CMainSettingDlg m_page;
    DWORD m_flags = PSH_PROPSHEETPAGE | PSH_USECALLBACK;
};
