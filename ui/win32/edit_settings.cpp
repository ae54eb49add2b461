// The settings window entry point: the host's text in, the rewritten text
// back on OK.
#include <string>

#include "config/settings_store.h"
#include "ui/host_values.h"
#include "ui/edit_settings.h"
#include "ui/settings_rules.h"
#include "ui/win32/config_dlg.h"
#include "ui/win32/wide_text.h"

namespace {
// The rewritten text can outgrow the host's buffer (line ends gain a CR, the
// page's keys are added); cut, it would lose whatever the cut falls on.
const wchar_t kSettingsTooLong[] = L"设置文本过长（超过4095个字符），设置未保存！";
}  // namespace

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
    if (!CopyToHostBuffer(text, settingsBuffer)) ShowMessage(GetActiveWindow(), kSettingsTooLong);
}
