// Files on POSIX.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace plat {

// ---------------------------------------------------------------- files

bool PathExists(const char* path) { return path && access(path, F_OK) == 0; }

bool IsExistingFile(const char* path) {
    struct stat info;
    return path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

FILE* OpenTextForSharedRead(const char* path) {
    if (!path || !*path) return nullptr;
    return std::fopen(path, "r");
}

bool ReadTextLine(FILE* file, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        line->push_back(static_cast<char>(c));
    }
    if (std::ferror(file)) return false;
    if (any && !line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

namespace {

std::string TrimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool SameIgnoringCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The reading rules of GetPrivateProfileStringA for one key: section and key
// names compared without regard to case, blanks around names and values
// dropped, one pair of enclosing quotes removed from a value.
uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                          char* buffer, uint32_t size, const char* path) {
    if (!buffer || size == 0) return 0;
    std::string value = defaultValue ? defaultValue : "";
    if (FILE* f = path ? std::fopen(path, "r") : nullptr) {
        std::string line;
        bool inSection = false;
        while (ReadTextLine(f, &line)) {
            std::string t = TrimBlanks(line);
            if (t.empty() || t[0] == ';') continue;
            if (t[0] == '[') {
                size_t close = t.find(']');
                inSection = SameIgnoringCase(TrimBlanks(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)), section);
                continue;
            }
            size_t eq = t.find('=');
            if (!inSection || eq == std::string::npos) continue;
            if (!SameIgnoringCase(TrimBlanks(t.substr(0, eq)), key)) continue;
            value = TrimBlanks(t.substr(eq + 1));
            if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                      (value.front() == '\'' && value.back() == '\'')))
                value = value.substr(1, value.size() - 2);
            break;
        }
        std::fclose(f);
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(value.size(), size - 1));
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return n;
}

}  // namespace plat
