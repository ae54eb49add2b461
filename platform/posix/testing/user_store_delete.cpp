// Removing a tree of the POSIX per-user store (tests start from a clean store).
#include "platform/posix/user_store_file.h"
#include "platform/user_store.h"

namespace plat {

bool DeleteUserStoreTree(const char* path) {
    StoreFile store = LoadStore();
    std::string folded = FoldName(path);
    bool changed = false;
    for (auto it = store.begin(); it != store.end();) {
        if (it->first == folded || it->first.compare(0, folded.size() + 1, folded + "\\") == 0) {
            it = store.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return !changed || SaveStore(store);
}

}  // namespace plat
