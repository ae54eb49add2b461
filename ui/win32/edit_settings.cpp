// The settings window entry point: the host's text in, the rewritten text
// back on OK.
#include <string>

#include "config/settings_store.h"
#include "ui/host_values.h"
#include "ui/edit_settings.h"
#include "ui/settings_rules.h"
#include "ui/win32/config_dlg.h"

void QMX_CDECL EditSettings(char* settingsBuffer) {
    if (!settingsBuffer) return;
    SettingsMap store;
    ParseSettingsText(store, settingsBuffer);
    CConfigDlg sheet(&store);
    sheet.RemoveApplyButton();
    sheet.Page().m_hEditorWnd = static_cast<HWND>(KeptHostValues().editorWindow);
    if (sheet.DoModal() != IDOK) return;
    std::string text;
    FormatSettingsText(store, text);
    CopyToHostBuffer(text, settingsBuffer);
}
