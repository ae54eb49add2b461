// Files on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <io.h>
#include <share.h>

#include <cstdio>
#include <string>

#include "platform/files.h"

namespace plat {

// ---------------------------------------------------------------- files

bool PathExists(const char* path) { return path && _access(path, 0) == 0; }

bool IsExistingFile(const char* path) {
    if (!path) return false;
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FILE* OpenTextForSharedRead(const char* path) {
    if (!path || !*path) return nullptr;
    int wideLength = MultiByteToWideChar(936, 0, path, -1, nullptr, 0);
    if (wideLength <= 0) return nullptr;
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(936, 0, path, -1, &wide[0], wideLength);
    return _wfsopen(wide.c_str(), L"rt", _SH_DENYNO);
}

bool ReadTextLine(FILE* file, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line->push_back(static_cast<char>(c));
    }
    return any && !std::ferror(file);
}

uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                          char* buffer, uint32_t size, const char* path) {
    return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, path);
}

}  // namespace plat
