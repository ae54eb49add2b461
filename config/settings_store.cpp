// The INI-style settings text store.
#include "config/settings_store.h"

#include <cstring>
#include <vector>

namespace {

const char* const kTrimSet = " \t\r\n";

std::string Trim(const std::string& s) {
    size_t begin = s.find_first_not_of(kTrimSet);
    if (begin == std::string::npos) return std::string();
    size_t end = s.find_last_not_of(kTrimSet);
    return s.substr(begin, end - begin + 1);
}

// Keys and values leave the store as C strings: whatever follows an embedded
// NUL never reaches the text.
void AppendUpToNul(std::string& out, const std::string& s) { out.append(s.c_str(), std::strlen(s.c_str())); }

// A header is a whole line "[" name "]" (blanks, tabs and line ends around
// it aside) whose name holds no "]". Anything else with an "=" is a pair,
// whatever its value holds: a path such as D:\fw[backup]\init.txt stays a
// value instead of opening a section and losing every key after it.
bool ParseHeader(const std::string& line, std::string* name) {
    const std::string whole = Trim(line);
    if (whole.size() < 2 || whole.front() != '[' || whole.back() != ']') return false;
    const std::string inside = whole.substr(1, whole.size() - 2);
    if (inside.find(']') != std::string::npos) return false;
    *name = inside;
    return true;
}

}  // namespace

void ParseSettingsText(SettingsMap& map, const std::string& text) {
    // Only a line feed ends a line; a carriage return before it stays.
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    std::string section;
    for (const std::string& line : lines) section = ParseSettingsLine(map, line, section);
}

std::string ParseSettingsLine(SettingsMap& map, const std::string& line, const std::string& section) {
    if (line.empty() || line[0] == ';') return section;
    std::string header;
    if (ParseHeader(line, &header)) return AddSettingsSection(map, header);
    size_t eq = line.find('=');
    if (eq == std::string::npos) return section;
    std::string key = Trim(line.substr(0, eq));
    if (key.empty()) return section;
    SetSetting(map, section, key, Trim(line.substr(eq + 1)));
    return section;
}

void FormatSettingsText(const SettingsMap& map, std::string& out) {
    out.clear();
    for (const auto& [name, keys] : map) {
        out += '[';
        out += name;
        out += "]\r\n";
        for (const auto& [key, value] : keys) {
            AppendUpToNul(out, key);
            out += '=';
            AppendUpToNul(out, value);
            out += "\r\n";
        }
    }
}

std::string GetSetting(const SettingsMap& map, const std::string& section, const std::string& key) {
    auto s = map.find(section);
    if (s == map.end()) return std::string();
    auto k = s->second.find(key);
    return k == s->second.end() ? std::string() : k->second;
}

std::string SetSetting(SettingsMap& map, const std::string& section, const std::string& key,
                       const std::string& value) {
    map[section][key] = value;
    return section;
}

std::string AddSettingsSection(SettingsMap& map, const std::string& section) {
    map.try_emplace(section);
    return section;
}
