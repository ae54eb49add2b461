// The file behind the POSIX per-user store (see user_store.cpp): read whole,
// changed, written back whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace plat {

struct StoredValue {
    std::string name;  // as first written
    bool isNumber = false;
    uint32_t number = 0;
    std::string text;
};

struct StoredKey {
    std::string path;                          // as first created
    std::map<std::string, StoredValue> values;  // by folded name
};

using StoreFile = std::map<std::string, StoredKey>;  // by folded path

// Key and value names compare without regard to ASCII case.
std::string FoldName(const std::string& s);
StoreFile LoadStore();
bool SaveStore(const StoreFile& store);

}  // namespace plat
