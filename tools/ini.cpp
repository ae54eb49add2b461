// A reader of private-profile (INI) files.
#include "tools/ini.h"

#include <cctype>
#include <cstring>

#include "platform/files.h"
#include "platform/text_encoding.h"
#include "platform/text_file.h"

namespace {

// A project file is a few kilobytes; anything larger is not one.
const size_t kMaxProfileBytes = 16u << 20;

const char* const kBlanks = " \t\r";

std::string TrimBlanks(const std::string& s) {
    const size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

bool SameIgnoringCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The file's text in the driver's own encoding: the bytes of an unmarked
// file as they are (the code page 936 J-Flash ARM writes), a UTF-8 or
// UTF-16 file converted. The system's profile reader would take an unmarked
// file in the ANSI code page of whoever runs it instead.
bool ProfileText(const std::string& path, std::string* text) {
    std::string bytes;
    if (!plat::ReadFileBytes(path.c_str(), kMaxProfileBytes, &bytes)) return false;
    switch (plat::TakeByteOrderMark(&bytes)) {
    case plat::TextFileEncoding::kUnmarked: *text = std::move(bytes); break;
    case plat::TextFileEncoding::kUtf8: *text = plat::StoredTextFromUtf8(bytes); break;
    case plat::TextFileEncoding::kUtf16Le: *text = plat::StoredTextFromUtf8(plat::Utf8FromUtf16(bytes, false)); break;
    case plat::TextFileEncoding::kUtf16Be: *text = plat::StoredTextFromUtf8(plat::Utf8FromUtf16(bytes, true)); break;
    }
    return true;
}

// The reading rules of GetPrivateProfileString for one key: section and key
// names compared without regard to case, blanks around names and values
// dropped, one pair of enclosing quotes removed from a value; the first
// matching key wins.
bool FindProfileValue(const std::string& text, const char* section, const char* key, std::string* value) {
    bool inSection = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        const std::string line = TrimBlanks(text.substr(start, lf - start));
        start = lf + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.back() == ']' ? line.size() - 1 : line.find(']');
            const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            inSection = SameIgnoringCase(TrimBlanks(name), section);
            continue;
        }
        const size_t eq = line.find('=');
        if (!inSection || eq == std::string::npos || !SameIgnoringCase(TrimBlanks(line.substr(0, eq)), key))
            continue;
        std::string found = TrimBlanks(line.substr(eq + 1));
        if (found.size() >= 2 && ((found.front() == '"' && found.back() == '"') ||
                                  (found.front() == '\'' && found.back() == '\'')))
            found = found.substr(1, found.size() - 2);
        *value = std::move(found);
        return true;
    }
    return false;
}

}  // namespace

CIni::CIni(const char* path) {
    if (path) m_path = path;
}

std::string CIni::GetString(const char* section, const char* key, const char* defaultValue) const {
    const std::string fallback = defaultValue ? defaultValue : "";
    std::string text, value;
    if (!m_path || !section || !key || !ProfileText(*m_path, &text)) return fallback;
    return FindProfileValue(text, section, key, &value) ? value : fallback;
}
