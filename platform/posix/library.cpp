// This module's own reference and the executable's folder on POSIX.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "platform/library.h"

namespace plat {

// ---------------------------------------------------------------- libraries

const char* const kDriverLibraryName = "libqmx_gdb.so";

// Finds the file that holds this very function through dladdr, then opens it again by that name.
// RTLD_NOLOAD only adds a reference to a library already loaded, which Reset gives back.
ModuleReference ModuleReference::ForThisModule() {
    ModuleReference reference;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ModuleReference::ForThisModule), &info) && info.dli_fname)
        reference.module_ = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    return reference;
}

void ModuleReference::Reset() {
    if (module_) dlclose(module_);
    // Clearing the handle makes a second Reset harmless.
    module_ = nullptr;
}

std::string ExecutableDirectory() {
    char path[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string s(path, static_cast<size_t>(n));
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace plat
