// The INI-style settings text store: a two-level map, byte-wise ordered and
// case-sensitive at both levels, parsed from and written back to text.
#pragma once

#include <map>
#include <string>

// std::string orders by char_traits<char>::lt, which compares bytes as
// unsigned values: exactly the byte-wise order the store needs.
using SettingsSection = std::map<std::string, std::string>;
using SettingsMap = std::map<std::string, SettingsSection>;

// Merges the text's lines into the map (the map is not cleared first).
void ParseSettingsText(SettingsMap& map, const std::string& text);
// Applies one line; returns the section in force after it.
std::string ParseSettingsLine(SettingsMap& map, const std::string& line, const std::string& section);
// The whole map as text (CR LF line ends), replacing out's content.
void FormatSettingsText(const SettingsMap& map, std::string& out);
// The stored value or empty text; never inserts.
std::string GetSetting(const SettingsMap& map, const std::string& section, const std::string& key);
// Creates section and key when missing and replaces the value; returns the section.
std::string SetSetting(SettingsMap& map, const std::string& section, const std::string& key,
                       const std::string& value);
// Creates the section with no keys when missing; returns its name.
std::string AddSettingsSection(SettingsMap& map, const std::string& section);
