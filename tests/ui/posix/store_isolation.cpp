// The per-user store of these tests lives in a folder of their own, never in
// the user's real one.
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {
struct StoreIsolation {
    StoreIsolation() {
        char folder[] = "/tmp/qmx-ui-tests-XXXXXX";
        if (!mkdtemp(folder)) return;
        root = folder;
        setenv("XDG_CONFIG_HOME", folder, 1);
    }
    ~StoreIsolation() {
        if (root.empty()) return;
        unlink((root + "/qmx_gdb/user_store").c_str());
        rmdir((root + "/qmx_gdb").c_str());
        rmdir(root.c_str());
    }
    std::string root;
} isolation;
}  // namespace
