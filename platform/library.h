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
    // Gives up this object's reference, as the host's unload does (also done
    // on destruction).
    void Close();                         // FreeLibrary / dlclose
    std::string Error() const { return error_; }

    // Whether the library at the path is mapped into this process at all,
    // through anybody's reference; asking takes none.
    static bool IsLoaded(const std::string& path);

private:
    void* module_ = nullptr;
    std::string error_;
};

// One more reference to the module (DLL / shared object) that holds this
// code, released when the object is destroyed or reset. Every thread that
// this layer starts holds one from its start until it has ended for good
// (see Thread in sync.h), so that a host that unloads the module meanwhile
// never unmaps code that the thread still runs.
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

    // Empty when the system gave none (in an executable, which is never
    // unloaded, that costs nothing).
    static ModuleReference ForThisModule();
    void Reset();
    // Hands the reference to a caller that releases it in its own way (on
    // Windows, a thread's FreeLibraryAndExitThread); this object is empty
    // afterwards.
    void* Detach() {
        void* module = module_;
        module_ = nullptr;
        return module;
    }

private:
    void* module_ = nullptr;
};

// The folder of the running executable, without a trailing separator.
std::string ExecutableDirectory();

// The file name of the driver library on this system.
extern const char* const kDriverLibraryName;

}  // namespace plat
