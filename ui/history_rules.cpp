/*
 * Keeps the recent-path lists, both in the per-user store and in the drop-down boxes. ReadHistory
 * and WriteHistory move a list between the store and memory, while FillHistoryBox and
 * CollectHistory move it between memory and a box. PushHistory and SelectHistory work on the box
 * alone, so their changes reach the store only after a collect and a write. Throughout, the
 * clear-history entry has to stay last in the box, because CollectHistory drops the last item
 * unseen.
 */
#include "ui/history_rules.h"

#include <algorithm>

#include "platform/user_store.h"
#include "ui/text_rules.h"

const char* const HISTORY_CLEAR_ENTRY = "\xC7\xE5\xBF\xD5\xC0\xFA\xCA\xB7\xBC\xC7\xC2\xBC";
const char* const HISTORY_ROOT_KEY = "Software\\QMX_JFLASH\\ShortMenu";
const char* const HISTORY_ROOT_MISSING = "Not found key in the Registry Table!";
const char* const HISTORY_COUNT_NAME = "FileCount";
const char* const HISTORY_KEYS[HISTORY_BOX_COUNT] = {
    "Software\\QMX_JFLASH\\ShortMenu\\GSPath",
    "Software\\QMX_JFLASH\\ShortMenu\\InitFilePath",
    "Software\\QMX_JFLASH\\ShortMenu\\JFlashPath",
    "Software\\QMX_JFLASH\\ShortMenu\\JFlashFilePath",
};

std::string HistoryValueName(uint32_t index) { return "File" + std::to_string(index); }

bool EnsureHistoryRoot() {
    if (plat::UserStoreKey::Open(HISTORY_ROOT_KEY)) return true;
    return plat::UserStoreKey::Create(HISTORY_ROOT_KEY) != nullptr;
}

void ReadHistory(const char* keyPath, HistoryList* list) {
    auto key = plat::UserStoreKey::Open(keyPath);
    if (!key) {
        // A missing key is created empty for later use, and the caller's list stays as it was.
        plat::UserStoreKey::Create(keyPath);
        return;
    }
    uint32_t count = 0;
    if (!key->ReadNumber(HISTORY_COUNT_NAME, &count) || count == 0) return;
    count = std::min(count, HISTORY_READ_LIMIT);
    for (uint32_t i = 0; i < count; ++i) {
        std::string entry;
        // Skips the empty values WriteHistory pads with, so a stored count of 5 may yield fewer
        // entries.
        if (!key->ReadText(HistoryValueName(i).c_str(), HISTORY_ENTRY_MAX, &entry) || entry.empty()) continue;
        list->push_back(entry);
    }
}

void WriteHistory(const char* keyPath, const HistoryList& list) {
    auto key = plat::UserStoreKey::Open(keyPath);
    if (!key) key = plat::UserStoreKey::Create(keyPath);
    if (!key) return;
    key->WriteNumber(HISTORY_COUNT_NAME, HISTORY_FILE_COUNT);
    uint32_t index = 0;
    for (const std::string& entry : list)
        key->WriteText(HistoryValueName(index++).c_str(), CutCp936(entry, HISTORY_ENTRY_MAX));
    // Blanks the unused slots so that older entries do not come back: with two paths, File2 to
    // File4 are emptied.
    for (; index < HISTORY_FILE_COUNT; ++index) key->WriteText(HistoryValueName(index).c_str(), std::string());
}

void FillHistoryBox(HistoryBox& box, const HistoryList& list) {
    for (const std::string& entry : list) box.AddItem(entry);
    box.AddItem(HISTORY_CLEAR_ENTRY);
    box.FitDropWidth();
}

void CollectHistory(HistoryList* list, const HistoryBox& box) {
    list->clear();
    for (int i = 0; i + 1 < box.Count(); ++i) list->push_back(box.Item(i));
    std::string text = TrimLeadingBlanks(box.Text());
    if (text.empty()) return;
    auto same = std::find(list->begin(), list->end(), text);
    // Removing the equal entry first moves a known path to the front instead of listing it twice.
    if (same != list->end()) list->erase(same);
    while (list->size() >= HISTORY_FILE_COUNT) list->pop_back();
    list->insert(list->begin(), text);
}

void PushHistory(HistoryBox& box) {
    std::string text = TrimLeadingBlanks(box.Text());
    box.SetText(text);
    if (text.empty()) return;
    // The prefix match is what lets a folder replace the longer entries
    // below it; the clear-history entry itself is never taken for one.
    int match = box.FindPrefix(0, text);
    if (match >= 0 && !(match == box.Count() - 1 && box.Item(match) == HISTORY_CLEAR_ENTRY))
        box.DeleteItem(match);
    // Six items are five paths and the clear-history entry, so index 4, the oldest path, makes
    // room and the insert brings the count back to six.
    if (box.Count() == static_cast<int>(HISTORY_FILE_COUNT) + 1) box.DeleteItem(HISTORY_FILE_COUNT - 1);
    box.InsertItem(0, text);
    box.FitDropWidth();
    // The text just inserted, not another entry that merely begins with it.
    box.SelectIndex(0);
}

void SelectHistory(HistoryBox& box, std::string* field) {
    *field = box.Text();
    int selected = box.Selection();
    if (selected < 0) return;
    if (box.Item(selected) == HISTORY_CLEAR_ENTRY) {
        // Clear() also empties the box's text, which is why the field took a copy beforehand.
        box.Clear();
        if (!field->empty()) box.AddItem(*field);
        box.AddItem(HISTORY_CLEAR_ENTRY);
        box.FitDropWidth();
        // More than one item means the current text was put back; otherwise only the clear-history
        // entry is left and must not be selected.
        if (box.Count() > 1) box.SelectIndex(0);
    } else {
        *field = box.Item(selected);
    }
    box.SetText(*field);
}
