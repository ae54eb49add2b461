/*
 * Carries out the history box operations as messages to a combo box window. Callers work with code
 * page 936 strings, while the control is spoken to in UTF-16, so text is converted on its way in
 * and out. No list copy is kept: the control itself holds the entries, and Attach has to supply
 * the window before the other methods are useful.
 */
#include "ui/win32/combo_history_box.h"

#include <vector>

#include "ui/win32/wide_text.h"

int ComboHistoryBox::Count() const {
    LRESULT n = SendMessageW(combo_, CB_GETCOUNT, 0, 0);
    return n == CB_ERR ? 0 : static_cast<int>(n);
}

std::string ComboHistoryBox::Item(int index) const {
    LRESULT length = SendMessageW(combo_, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    // An empty entry and an invalid index both come back as an empty string.
    if (length == CB_ERR || length <= 0) return std::string();
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    LRESULT copied = SendMessageW(combo_, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                  reinterpret_cast<LPARAM>(buffer.data()));
    if (copied == CB_ERR) return std::string();
    return NarrowCp936(std::wstring(buffer.data(), static_cast<size_t>(copied)));
}

void ComboHistoryBox::AddItem(const std::string& text) {
    SendMessageW(combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WidenCp936(text).c_str()));
}

void ComboHistoryBox::InsertItem(int index, const std::string& text) {
    // Unlike CB_ADDSTRING, this message keeps the given position even in a sorted combo box; index
    // -1 appends.
    SendMessageW(combo_, CB_INSERTSTRING, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(WidenCp936(text).c_str()));
}

void ComboHistoryBox::DeleteItem(int index) { SendMessageW(combo_, CB_DELETESTRING, static_cast<WPARAM>(index), 0); }

void ComboHistoryBox::Clear() { SendMessageW(combo_, CB_RESETCONTENT, 0, 0); }

int ComboHistoryBox::FindPrefix(int after, const std::string& text) const {
    // The search begins at the entry following "after" and wraps round to the top, so a caller
    // looping over matches must notice when the index stops rising. Passing -1 searches from the
    // first entry.
    LRESULT found = SendMessageW(combo_, CB_FINDSTRING, static_cast<WPARAM>(after),
                                 reinterpret_cast<LPARAM>(WidenCp936(text).c_str()));
    return found == CB_ERR ? -1 : static_cast<int>(found);
}

void ComboHistoryBox::SelectIndex(int index) { SendMessageW(combo_, CB_SETCURSEL, static_cast<WPARAM>(index), 0); }

int ComboHistoryBox::Selection() const {
    LRESULT selected = SendMessageW(combo_, CB_GETCURSEL, 0, 0);
    return selected == CB_ERR ? -1 : static_cast<int>(selected);
}

std::string ComboHistoryBox::Text() const { return WindowTextCp936(combo_); }

void ComboHistoryBox::SetText(const std::string& text) { SetWindowTextCp936(combo_, text); }

void ComboHistoryBox::FitDropWidth() {
    HDC dc = GetDC(combo_);
    if (!dc) return;
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(page_, WM_GETFONT, 0, 0));
    // A fresh device context carries the system font, which would give wrong widths. The previous
    // font goes back in before the context is released.
    HGDIOBJ previous = font ? SelectObject(dc, font) : nullptr;
    int widest = 0;
    for (int i = 0, n = Count(); i < n; ++i) {
        std::wstring text = WidenCp936(Item(i));
        SIZE size{};
        if (GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size) && size.cx > widest)
            widest = size.cx;
    }
    if (previous) SelectObject(dc, previous);
    ReleaseDC(combo_, dc);
    // The edges add room around the longest entry: 200 pixels with 2-pixel edges gives 206.
    SendMessageW(combo_, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(widest + 3 * GetSystemMetrics(SM_CXEDGE)), 0);
}
