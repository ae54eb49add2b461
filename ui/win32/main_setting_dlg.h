// The settings page "主要设置" on dialog template 6000: the keys of section
// "main", file browsing, trying the GDB server and J-Flash ARM,
// opening the initialisation script, dropped files and the path histories.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <string>

#include "config/settings_store.h"
#include "ui/history_rules.h"
#include "ui/settings_rules.h"
#include "ui/win32/combo_history_box.h"

class CMainSettingDlg {
public:
    CMainSettingDlg() = default;
    CMainSettingDlg(const CMainSettingDlg&) = delete;
    CMainSettingDlg& operator=(const CMainSettingDlg&) = delete;

    // Remembers the store and fills the fields (the controls come later).
    void LoadFromConfig(SettingsMap* config);
    // Writes the keys from the controls into the remembered store.
    void SaveToConfig();

    // The page's description for the sheet; the page object must outlive it.
    PROPSHEETPAGEW Description();
    // True once OK applied the page.
    bool Confirmed() const { return m_bConfirmed; }

    // The host's editor window; none sends scripts to notepad instead.
    HWND m_hEditorWnd = nullptr;

private:
    // The four path boxes, in the order 6018, 6019, 6020, 6021, with their
    // histories and the fields they feed.
    struct PathBox {
        int id;
        std::string MainSettingsFields::*field;
        ComboHistoryBox box;
        HistoryList list;
    };
    static constexpr int kGSPath = 0;
    static constexpr int kInitFilePath = 1;
    static constexpr int kJFlashPath = 2;
    static constexpr int kJFlashFilePath = 3;

    static INT_PTR CALLBACK PageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();
    void OnCommand(int id, int code);
    BOOL OnNotify(const NMHDR* header);
    void OnApply();
    void OnDropFiles(HDROP drop);

    void FillInitialLists();
    void CreateToolTips();
    void RelayEditsToToolTips();
    void EnableFlashControls(bool enable);
    void LoadHistories();
    void SaveHistories();
    void DataFromControls();
    void DataToControls();
    void MarkModified();

    std::string Browse(const char* filter);
    void BrowseInto(const char* filter, int box);
    void AutoFillJFlashPath();
    void RunGdbServer();
    void RunJFlashArm();
    void EditScript();
    PathBox* BoxOfControl(int id);
    std::string ControlText(int id) const;
    void SetControlText(int id, const std::string& text);

    HWND m_hWnd = nullptr;
    SettingsMap* m_pConfig = nullptr;
    HWND m_ToolTip = nullptr;  // owned by the page window, destroyed with it
    MainSettingsFields m_fields;
    PathBox m_boxes[HISTORY_BOX_COUNT] = {
        {6018, &MainSettingsFields::gsPath, {}, {}},
        {6019, &MainSettingsFields::initFilePath, {}, {}},
        {6020, &MainSettingsFields::jflashPath, {}, {}},
        {6021, &MainSettingsFields::jflashFilePath, {}, {}},
    };
    HWND m_cbIfType = nullptr;
    bool m_bInitialising = false;
    bool m_bConfirmed = false;
};
