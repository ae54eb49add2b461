// Files on Windows, through the wide calls.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "platform/files.h"
#include "platform/win32/cp936.h"

namespace plat {

// ---------------------------------------------------------------- files

namespace {

// A null or empty path gives the same value as a failed lookup, so callers need only one test.
DWORD Attributes(const char* path) {
    if (!path || !*path) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(WidenCp936(path).c_str());
}

}  // namespace

bool PathExists(const char* path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsExistingFile(const char* path) {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Collects the file in a local string and moves it out only after a clean end, so *bytes keeps its
// old value on failure. The limit is inclusive: with maxBytes 20000, a first read of 16384 and a
// second of 3616 pass, but one byte more fails.
bool ReadFileBytes(const char* path, size_t maxBytes, std::string* bytes) {
    if (!path || !*path) return false;
    HANDLE file = CreateFileW(WidenCp936(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string content;
    bool ok = true;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            ok = false;
            break;
        }
        // A successful read of zero bytes marks the end of the file.
        if (got == 0) break;
        // Tested before appending, so content never grows past maxBytes.
        if (content.size() + got > maxBytes) {
            ok = false;
            break;
        }
        content.append(buffer, got);
    }
    CloseHandle(file);
    if (ok) *bytes = std::move(content);
    return ok;
}

}  // namespace plat
