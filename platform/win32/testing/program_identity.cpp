// A Windows program's own file and arguments, through the wide calls.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "platform/program_identity.h"

namespace plat {

namespace {

// Passing -1 as the length makes both calls count the terminating NUL, so n is 1 for an empty text
// and 0 on failure; both give an empty string. For "ab" n is 3, and the final resize to 2 drops
// the NUL.
std::string Utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

}  // namespace

std::filesystem::path ExecutablePath() {
    std::vector<wchar_t> path(32768, L'\0');
    // The returned length excludes the NUL; on failure it is 0 and the path comes out empty.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return std::filesystem::path(std::wstring(path.data(), n));
}

std::vector<std::string> ArgumentsUtf8() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; argv && i < count; ++i) args.push_back(Utf8(argv[i]));
    // The array and its strings are one allocation, so it is freed only after every argument has
    // been copied.
    if (argv) LocalFree(argv);
    return args;
}

uint32_t AnsiCodePage() { return GetACP(); }

}  // namespace plat
