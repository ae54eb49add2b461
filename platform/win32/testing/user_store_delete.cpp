// Removing a tree of the Windows user store (tests start from a clean store).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include "platform/user_store.h"
#include "platform/win32/cp936.h"

namespace plat {

bool DeleteUserStoreTree(const char* path) {
    LSTATUS r = RegDeleteTreeW(HKEY_CURRENT_USER, WidenCp936(path).c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

}  // namespace plat
