// Loading a library at run time on Windows, as a host does.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <string>

#include "platform/library.h"

namespace plat {

LoadedLibrary::~LoadedLibrary() { Close(); }

void LoadedLibrary::Close() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
    module_ = nullptr;
}

bool LoadedLibrary::IsLoaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

bool LoadedLibrary::Open(const std::string& path) {
    module_ = LoadLibraryA(path.c_str());
    if (!module_) error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return module_ != nullptr;
}

void* LoadedLibrary::Symbol(const char* name) const {
    return module_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_), name)) : nullptr;
}

}  // namespace plat
