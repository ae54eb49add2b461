// Drives the real settings sheet from a second thread while EditSettings
// runs its modal loop on the test's own thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

extern const wchar_t kSheetCaption[];

class SheetDriver {
public:
    SheetDriver(HWND sheet, DWORD uiThread);

    HWND sheet() const { return sheet_; }
    HWND page() const { return page_; }
    HWND Item(int id) const { return GetDlgItem(page_, id); }

    // Texts are code page 936 bytes, as the settings text holds them.
    void SetText(int id, const std::string& text) const;
    std::string Text(int id) const;
    std::vector<std::string> Items(int id) const;
    int Selected(int id) const;
    bool Checked(int id) const;
    bool Enabled(int id) const;

    // A control's notification to the page, as the control sends it.
    void Notify(int id, int code) const;
    // The same without waiting, for handlers that open a message box.
    void PostNotify(int id, int code) const;
    // Sets the check box and sends its click.
    void SetCheck(int id, bool on) const;

    // A message box of the sheet's thread: its text (UTF-16) and caption;
    // closes it with OK. False when none shows within the time.
    bool TakeMessageBox(std::wstring* text, std::wstring* caption, int timeoutMs = 15000) const;

    void Ok() const;
    void Cancel() const;

private:
    HWND sheet_;
    HWND page_;
    DWORD uiThread_;
};

using EditSettingsCall = void (*)(char*);

// Calls edit(buffer) on this thread and drive on another once the sheet
// shows; a sheet that drive leaves open is cancelled. False when no sheet
// showed.
bool RunSheet(char* buffer, const std::function<void(SheetDriver&)>& drive, EditSettingsCall edit = nullptr);

// A 4096-byte host buffer holding the text, the rest filled with a pattern.
std::vector<char> HostBuffer(const std::string& text);
