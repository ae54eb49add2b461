// The path histories of the settings page's four path boxes: the stored
// lists (per user, under HKEY_CURRENT_USER\Software\QMX_JFLASH\ShortMenu on
// Windows) and the rules that keep a box's drop-down list, independent of
// the window toolkit: a box is reached only through HistoryBox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// "清空历史记录" (clear history), code page 936 bytes: the last entry of
// every path box.
extern const char* const HISTORY_CLEAR_ENTRY;
extern const char* const HISTORY_ROOT_KEY;      // "Software\QMX_JFLASH\ShortMenu"
extern const char* const HISTORY_ROOT_MISSING;  // "Not found key in the Registry Table!"
extern const char* const HISTORY_COUNT_NAME;    // "FileCount"

// The list keys, in the order of the boxes 6018, 6019, 6020, 6021.
constexpr int HISTORY_BOX_COUNT = 4;
extern const char* const HISTORY_KEYS[HISTORY_BOX_COUNT];

constexpr uint32_t HISTORY_FILE_COUNT = 5;  // always written as "FileCount"
constexpr size_t HISTORY_ENTRY_MAX = 259;   // bytes per stored entry
// A damaged "FileCount" must not make the page read values for hours.
constexpr uint32_t HISTORY_READ_LIMIT = 1024;

using HistoryList = std::vector<std::string>;  // newest first

// The value name for an index: "File%d".
std::string HistoryValueName(uint32_t index);

// A path box: an editable text and a drop-down list kept in insertion order.
// The operations are those of a combo box.
class HistoryBox {
public:
    virtual ~HistoryBox() = default;
    virtual int Count() const = 0;
    virtual std::string Item(int index) const = 0;
    virtual void AddItem(const std::string& text) = 0;
    virtual void InsertItem(int index, const std::string& text) = 0;
    virtual void DeleteItem(int index) = 0;
    // Empties the list; like a combo box's reset, this also empties the text.
    virtual void Clear() = 0;
    // The first entry, searching from index after + 1 to the end and then
    // from the start, that begins with the text (ASCII case ignored); -1 when
    // none does.
    virtual int FindPrefix(int after, const std::string& text) const = 0;
    // Selects the entry and shows its text.
    virtual void SelectIndex(int index) = 0;
    virtual int Selection() const = 0;  // -1 when none
    virtual std::string Text() const = 0;
    virtual void SetText(const std::string& text) = 0;
    // Widens the drop-down list to its widest entry.
    virtual void FitDropWidth() = 0;
};

// False when the root key can neither be opened nor created; the caller
// reports HISTORY_ROOT_MISSING and goes on.
bool EnsureHistoryRoot();

// Appends the stored entries of the key to the list.
void ReadHistory(const char* keyPath, HistoryList* list);
// Writes "FileCount" 5 and "File0".. for the entries, empty values up to 4.
void WriteHistory(const char* keyPath, const HistoryList& list);

// The box's list: the entries, then the clear-history entry.
void FillHistoryBox(HistoryBox& box, const HistoryList& list);
// Rebuilds the list from the box's entries and its current text.
void CollectHistory(HistoryList* list, const HistoryBox& box);
// The list is about to drop down: the current text moves to the top.
void PushHistory(HistoryBox& box);
// The selection changed: the field takes the chosen entry, or the list is
// emptied when the clear-history entry was chosen.
void SelectHistory(HistoryBox& box, std::string* field);
