// Byte-string helpers for the settings page's texts, which are code page 936
// (GBK) byte strings: a byte from 0x81 to 0xFE starts a two-byte character,
// whose second byte may look like an ASCII letter or a backslash.
#pragma once

#include <cstddef>
#include <string>

bool IsCp936LeadByte(unsigned char byte);

// The text without its leading tabs and blanks.
std::string TrimLeadingBlanks(const std::string& text);

// The position of the last "\" that is a character of its own (not the
// second byte of a two-byte character), or npos.
size_t FindLastBackslash(const std::string& text);

// At most maxBytes bytes of the text, never ending inside a two-byte
// character (a cut there would leave a lone lead byte).
std::string CutCp936(const std::string& text, size_t maxBytes);

// True when the text begins with the prefix, comparing ASCII letters without
// regard to case and two-byte characters exactly, as the combo box's
// find-by-text operation does.
bool StartsWithNoCase(const std::string& text, const std::string& prefix);
