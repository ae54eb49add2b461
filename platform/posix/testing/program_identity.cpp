// A POSIX program's own file and arguments.
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/program_identity.h"

namespace plat {

std::filesystem::path ExecutablePath() {
    std::error_code error;
    // The error_code overload yields an empty path on failure instead of throwing.
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::vector<std::string> ArgumentsUtf8() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    // Each argument ends with a NUL, so empty arguments survive: "a", NUL, NUL, "b", NUL gives
    // "a", "" and "b".
    for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
        args.push_back(all.substr(start, nul - start));
    return args;
}

uint32_t AnsiCodePage() { return 0; }

}  // namespace plat
