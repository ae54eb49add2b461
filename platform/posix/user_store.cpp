// ---------------------------------------------------------------- per-user store
//
// One text file per user: a "[key path]" line per key, then "name=type:data"
// lines ("dword:" decimal or "sz:" text). Bytes that would break a line
// ("%", "=", "[", "]", control bytes) are written as %XX. Every change
// rewrites the file through a temporary one, so readers see the old or the
// new file whole; two processes writing at once: the last one wins.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/posix/user_store_file.h"
#include "platform/user_store.h"

namespace plat {

// Gives the lookup form of key paths and value names, making them case-insensitive. Only ASCII
// letters change, whatever the locale, and other bytes stay as they are. The spelling to be
// written back is kept separately in the path and name fields.
std::string FoldName(const std::string& s) {
    std::string folded = s;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

namespace {

std::string StoreFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty variable counts as unset, here and for HOME below.
    if (xdg && *xdg) return std::string(xdg) + "/qmx_gdb";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/qmx_gdb";
}

std::string StorePath() { return StoreFolder() + "/user_store"; }

void MakeFolders(const std::string& folder) {
    // Creates every prefix in turn: "/home/u" makes "/home", then "/home/u". Starting at 1 skips
    // the empty prefix before a leading slash. Results of mkdir are ignored because existing
    // folders fail too; a folder that is really missing shows up when SaveStore can't open its
    // file.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/') mkdir(folder.substr(0, at).c_str(), 0700);
    }
}

std::string Escape(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: bytes from 0x80 up would otherwise be negative, pass the test for
    // control bytes and index outside the digit table.
    for (unsigned char c : s) {
        // Escaping "%" itself keeps the encoding reversible: "a=b" becomes "a%3Db", and a literal
        // "%3D" becomes "%253D".
        if (c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A "%" without two hex digits after it is kept as an ordinary character, so "50%" stays
        // "50%".
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

StoreFile LoadStore() {
    StoreFile store;
    FILE* f = std::fopen(StorePath().c_str(), "rb");
    // A missing file reads as an empty store, which is the state of a user who has saved nothing
    // yet.
    if (!f) return store;
    std::string line;
    StoredKey* key = nullptr;
    int c;
    // Handles one complete line. A header selects the key for the values that follow; values
    // before the first header are ignored, as are lines that don't parse.
    auto apply = [&]() {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string path = Unescape(line.substr(1, line.size() - 2));
            // Headers differing only in case share one record, which keeps the first spelling.
            key = &store[FoldName(path)];
            if (key->path.empty()) key->path = path;
        } else if (key) {
            size_t eq = line.find('=');
            // Escape leaves ":" alone but encodes "=", so the first "=" ends the name and the
            // first ":" after it ends the type. For "Port=dword:8080" these are at 4 and 10,
            // giving type "dword" and data "8080". Further colons belong to the data.
            size_t colon = eq == std::string::npos ? eq : line.find(':', eq);
            if (colon != std::string::npos) {
                StoredValue v;
                v.name = Unescape(line.substr(0, eq));
                std::string type = line.substr(eq + 1, colon - eq - 1);
                std::string data = line.substr(colon + 1);
                if (type == "dword") {
                    v.isNumber = true;
                    v.number = static_cast<uint32_t>(std::strtoul(data.c_str(), nullptr, 10));
                    key->values[FoldName(v.name)] = v;
                } else if (type == "sz") {
                    v.text = Unescape(data);
                    key->values[FoldName(v.name)] = v;
                }
            }
        }
        line.clear();
    };
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') apply();
        else line.push_back(static_cast<char>(c));
    }
    // The last line may lack its line end.
    if (!line.empty()) apply();
    std::fclose(f);
    return store;
}

bool SaveStore(const StoreFile& store) {
    MakeFolders(StoreFolder());
    std::string path = StorePath();
    // The temporary file lies in the same folder because rename replaces a file atomically only
    // within one file system. The process id keeps two processes from writing to the same
    // temporary file.
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return false;
    for (const auto& k : store) {
        std::fprintf(f, "[%s]\n", Escape(k.second.path).c_str());
        for (const auto& v : k.second.values) {
            if (v.second.isNumber)
                std::fprintf(f, "%s=dword:%u\n", Escape(v.second.name).c_str(), v.second.number);
            else
                std::fprintf(f, "%s=sz:%s\n", Escape(v.second.name).c_str(), Escape(v.second.text).c_str());
        }
    }
    // Output is buffered, so a full disk may show only at the flush or close. fclose stands first
    // in its expression so that the file is closed even after a failed flush.
    bool ok = std::fflush(f) == 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

namespace {

// The file is read afresh for every call, like the registry, so that other
// processes' changes are seen.
class FileStoreKey : public UserStoreKey {
public:
    FileStoreKey(std::string path, bool canRead) : path_(std::move(path)), canRead_(canRead) {}

    bool ReadNumber(const char* name, uint32_t* value) override {
        const StoredValue* v = nullptr;
        // Find loads into this local and points v into it, so it has to live until the value has
        // been copied out.
        StoreFile store;
        if (!Find(store, name, &v) || !v->isNumber) return false;
        *value = v->number;
        return true;
    }

    bool ReadText(const char* name, size_t maxBytes, std::string* value) override {
        const StoredValue* v = nullptr;
        StoreFile store;
        if (!Find(store, name, &v) || v->isNumber) return false;
        // The text ends at its first NUL, and the limit applies to what remains. Text over the
        // limit fails the call rather than being shortened, and value is then left untouched.
        std::string text = v->text.substr(0, v->text.find('\0'));
        if (text.size() > maxBytes) return false;
        *value = text;
        return true;
    }

    bool WriteNumber(const char* name, uint32_t value) override {
        StoredValue v;
        v.isNumber = true;
        v.number = value;
        return Write(name, v);
    }

    bool WriteText(const char* name, const std::string& value) override {
        StoredValue v;
        v.text = value;
        return Write(name, v);
    }

private:
    bool Find(StoreFile& store, const char* name, const StoredValue** v) {
        // Keys from Create are write-only: reading through one fails even if the value exists.
        if (!canRead_) return false;
        store = LoadStore();
        auto k = store.find(FoldName(path_));
        if (k == store.end()) return false;
        auto it = k->second.values.find(FoldName(name));
        if (it == k->second.values.end()) return false;
        *v = &it->second;
        return true;
    }

    bool Write(const char* name, StoredValue v) {
        // The whole store is reloaded, one slot replaced and everything written back, so values
        // saved earlier by others are kept.
        StoreFile store = LoadStore();
        auto k = store.find(FoldName(path_));
        if (k == store.end()) return false;  // deleted meanwhile
        auto& slot = k->second.values[FoldName(name)];
        // An existing value keeps its first spelling: writing "port" over "Port" leaves the name
        // "Port". A slot just created has an empty name and takes the caller's.
        v.name = slot.name.empty() ? name : slot.name;
        // Replaces type and data together, so a number can overwrite a text and the reverse.
        slot = v;
        return SaveStore(store);
    }

    std::string path_;
    bool canRead_;
};

// The key and every key above it, as the registry creates them.
void AddKeyWithParents(StoreFile& store, const std::string& path) {
    // For "A\B\C" this adds "A", "A\B" and "A\B\C". Keys already present keep their spelling and
    // values, and the empty part before a leading backslash is skipped.
    for (size_t at = 0; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '\\') {
            std::string part = path.substr(0, at);
            if (part.empty()) continue;
            StoredKey& key = store[FoldName(part)];
            if (key.path.empty()) key.path = part;
        }
    }
}

}  // namespace

// Succeeds only for a key that already exists. The result holds the path rather than the loaded
// data, so it can outlive the key; its reads and writes then return false.
std::unique_ptr<UserStoreKey> UserStoreKey::Open(const char* path) {
    if (!path || !*path) return nullptr;
    StoreFile store = LoadStore();
    if (store.find(FoldName(path)) == store.end()) return nullptr;
    return std::make_unique<FileStoreKey>(path, true);
}

std::unique_ptr<UserStoreKey> UserStoreKey::Create(const char* path) {
    if (!path || !*path) return nullptr;
    StoreFile store = LoadStore();
    // The file is rewritten only when the key is new. If that save fails there is no key to write
    // to, so null is returned.
    if (store.find(FoldName(path)) == store.end()) {
        AddKeyWithParents(store, path);
        if (!SaveStore(store)) return nullptr;
    }
    return std::make_unique<FileStoreKey>(path, false);
}

}  // namespace plat
