// Loads the built driver library by path, as any host would, and checks what
// a host sees of it: the two exports by name, the interface version, the
// descriptor that GetQMX fills in a 0x200-byte record pre-filled with 0xCC,
// the no-operation slots and the result-code texts.
//
//   qmx_library_check [LIBRARY]   (default: the driver beside this program)
//
// Prints one line per failed check and exits non-zero when any failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/qmx_driver.h"
#include "platform/library.h"
#include "tests/support/descriptor_checks.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
}

std::string DefaultLibrary() {
    std::string folder = plat::ExecutableDirectory();
    char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
    return folder + separator + plat::kDriverLibraryName;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : DefaultLibrary();
    plat::LoadedLibrary library;
    if (!library.Open(path)) {
        std::printf("FAILED: cannot load %s: %s\n", path.c_str(), library.Error().c_str());
        return 1;
    }
    auto getVersion = reinterpret_cast<GetQMXVersionFn>(library.Symbol("GetQMXVersion"));
    auto getQMX = reinterpret_cast<GetQMXFn>(library.Symbol("GetQMX"));
    Check(getVersion != nullptr, "export GetQMXVersion");
    Check(getQMX != nullptr, "export GetQMX");
    if (getVersion) Check(getVersion() == 100, "GetQMXVersion() == 100");
    if (getQMX)
        for (const std::string& problem : descriptor_checks::DescriptorProblems(getQMX)) Check(false, problem);
    std::printf("%s: %s\n", path.c_str(), failures ? "checks failed" : "all checks passed");
    return failures ? 1 : 0;
}
