// Loading a library at run time on POSIX, as a host does.
#include <dlfcn.h>

#include <string>

#include "platform/library.h"

namespace plat {

LoadedLibrary::~LoadedLibrary() {
    if (module_) dlclose(module_);
}

bool LoadedLibrary::Open(const std::string& path) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) error_ = dlerror();
    return module_ != nullptr;
}

void* LoadedLibrary::Symbol(const char* name) const { return module_ ? dlsym(module_, name) : nullptr; }

}  // namespace plat
