// This module's own reference and the executable's folder on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <string>

#include "platform/library.h"

namespace plat {

// ---------------------------------------------------------------- libraries

const char* const kDriverLibraryName = "QMX_GDB.dll";

ModuleReference ModuleReference::ForThisModule() {
    ModuleReference reference;
    HMODULE module = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(&ModuleReference::ForThisModule), &module))
        reference.module_ = module;
    return reference;
}

void ModuleReference::Reset() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
    module_ = nullptr;
}

std::string ExecutableDirectory() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace plat
