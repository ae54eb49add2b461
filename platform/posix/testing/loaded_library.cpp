// Loading a library at run time on POSIX, as a host does.
#include <dlfcn.h>

#include <string>

#include "platform/library.h"

namespace plat {

LoadedLibrary::~LoadedLibrary() { Close(); }

void LoadedLibrary::Close() {
    if (module_) dlclose(module_);
    module_ = nullptr;
}

bool LoadedLibrary::IsLoaded(const std::string& path) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module) return false;
    dlclose(module);
    return true;
}

bool LoadedLibrary::Open(const std::string& path) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) error_ = dlerror();
    return module_ != nullptr;
}

void* LoadedLibrary::Symbol(const char* name) const { return module_ ? dlsym(module_, name) : nullptr; }

}  // namespace plat
