// A path box held in memory with a combo box's rules, for the history rules.
#pragma once

#include <string>
#include <vector>

#include "ui/history_rules.h"
#include "ui/text_rules.h"

// Its state is public so that tests can set up a selection or text directly and inspect the result
// without a window. A selection of -1 means that no entry is chosen; the text is separate, as in
// an editable combo box.
class MemoryBox : public HistoryBox {
public:
    MemoryBox() = default;
    MemoryBox(std::vector<std::string> items, std::string text) : items(std::move(items)), text(std::move(text)) {}

    int Count() const override { return static_cast<int>(items.size()); }
    std::string Item(int i) const override { return Valid(i) ? items[i] : std::string(); }
    void AddItem(const std::string& t) override { items.push_back(t); }
    void InsertItem(int i, const std::string& t) override {
        if (i < 0 || i > Count()) i = Count();
        items.insert(items.begin() + i, t);
        // Keeps the same entry selected: with index 1 selected, an insert at 0 moves the selection
        // to 2.
        if (selection >= i) ++selection;
    }
    void DeleteItem(int i) override {
        if (!Valid(i)) return;
        items.erase(items.begin() + i);
        // Deleting the selected entry drops the selection but leaves the shown text.
        if (selection == i) selection = -1;
        else if (selection > i) --selection;
    }
    void Clear() override {
        items.clear();
        text.clear();
        selection = -1;
    }
    int FindPrefix(int after, const std::string& t) const override {
        int n = Count();
        for (int k = 1; k <= n; ++k) {
            // Goes round the list once and tests the starting entry last: with three items and
            // after = 0 the order is 1, 2, 0. An empty list never reaches the modulo.
            int i = ((after < 0 ? -1 : after) + k) % n;
            if (StartsWithNoCase(items[i], t)) return i;
        }
        return -1;
    }
    void SelectIndex(int i) override {
        selection = Valid(i) ? i : -1;
        text = Valid(i) ? items[i] : std::string();
    }
    int Selection() const override { return selection; }
    std::string Text() const override { return text; }
    void SetText(const std::string& t) override { text = t; }
    void FitDropWidth() override { ++widthFits; }

    std::vector<std::string> items;
    std::string text;
    int selection = -1;
    int widthFits = 0;

private:
    bool Valid(int i) const { return i >= 0 && i < Count(); }
};
