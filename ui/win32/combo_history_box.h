// A path box of the settings page as a HistoryBox: a drop-down combo box.
#pragma once

#include <windows.h>

#include "ui/history_rules.h"

class ComboHistoryBox : public HistoryBox {
public:
    ComboHistoryBox() = default;
    // The page's font measures the entries for the drop-down width.
    void Attach(HWND combo, HWND page) {
        combo_ = combo;
        page_ = page;
    }
    HWND hwnd() const { return combo_; }

    int Count() const override;
    std::string Item(int index) const override;
    void AddItem(const std::string& text) override;
    void InsertItem(int index, const std::string& text) override;
    void DeleteItem(int index) override;
    void Clear() override;
    int FindPrefix(int after, const std::string& text) const override;
    void SelectIndex(int index) override;
    int Selection() const override;
    std::string Text() const override;
    void SetText(const std::string& text) override;
    void FitDropWidth() override;

private:
    HWND combo_ = nullptr;
    HWND page_ = nullptr;
};
