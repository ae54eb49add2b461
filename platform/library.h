// Loading a shared library at run time, as the host IDE does.
#pragma once

#include <string>

namespace plat {

class LoadedLibrary {
public:
    LoadedLibrary() = default;
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool Open(const std::string& path);   // LoadLibraryA / dlopen
    void* Symbol(const char* name) const; // GetProcAddress / dlsym
    std::string Error() const { return error_; }

private:
    void* module_ = nullptr;
    std::string error_;
};

// One more reference to the module (DLL / shared object) that holds this
// code, released when the object is destroyed or reset. While a session's
// reader thread runs inside the driver, the driver keeps one, so a host that
// unloads it with a session still open does not unload code that a thread is
// running, nor wait for that thread under the system's loader lock.
class ModuleReference {
public:
    ModuleReference() = default;
    ~ModuleReference() { Reset(); }
    ModuleReference(ModuleReference&& other) noexcept : module_(other.module_) { other.module_ = nullptr; }
    ModuleReference& operator=(ModuleReference&& other) noexcept {
        if (this != &other) {
            Reset();
            module_ = other.module_;
            other.module_ = nullptr;
        }
        return *this;
    }
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;

    static ModuleReference ForThisModule();
    void Reset();
    // Forgets the reference without releasing it: for the module's own
    // unload, when releasing it would unmap the code that is running.
    void Abandon() { module_ = nullptr; }

private:
    void* module_ = nullptr;
};

// The folder of the running executable, without a trailing separator.
std::string ExecutableDirectory();

// The file name of the driver library on this system.
extern const char* const kDriverLibraryName;

}  // namespace plat
