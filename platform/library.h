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

// The folder of the running executable, without a trailing separator.
std::string ExecutableDirectory();

// The file name of the driver library on this system.
extern const char* const kDriverLibraryName;

}  // namespace plat
