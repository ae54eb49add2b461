// A reader of private-profile (INI) files.
#include "tools/ini.h"

#include <vector>

#include "platform/files.h"

namespace {

const uint32_t kBufferStep = 512;

// The profile reader looks for a bare file name in the system folder, not in
// the current one where the caller's existence test found it.
std::string PathForProfileReader(const std::string& path) {
    if (path.find_first_of("\\/") != std::string::npos) return path;
    return "./" + path;
}

}  // namespace

CIni::CIni(const char* path) {
    if (path) m_path = path;
}

std::string CIni::GetString(const char* section, const char* key, const char* defaultValue) const {
    if (!m_path) return defaultValue ? defaultValue : "";
    const std::string path = PathForProfileReader(*m_path);
    uint32_t size = kBufferStep;
    std::vector<char> buffer(size + 1);
    uint32_t length = plat::GetProfileString(section, key, defaultValue, buffer.data(), size, path.c_str());
    // A length of size - 1 means the value may have been cut: read again
    // with a larger buffer.
    while (length + 1 >= size) {
        size += kBufferStep;
        buffer.assign(size + 1, '\0');
        length = plat::GetProfileString(section, key, defaultValue, buffer.data(), size, path.c_str());
    }
    return std::string(buffer.data(), length);
}
