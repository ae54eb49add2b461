/*
 * Searches, cuts and compares byte strings in which some characters take two bytes. The functions
 * walk from the start, because a byte seen alone does not tell whether it is a character or the
 * second half of one. They are stateless and share the lead-byte test.
 */
#include "ui/text_rules.h"

namespace {
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool IsCp936LeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

std::string TrimLeadingBlanks(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

size_t FindLastBackslash(const std::string& text) {
    size_t found = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsCp936LeadByte(static_cast<unsigned char>(text[i])) && i + 1 < text.size()) {
            // With the loop's own step this passes both bytes, so in 0x81 0x5C the 0x5C is not
            // taken for a backslash.
            ++i;
            continue;
        }
        if (text[i] == '\\') found = i;
    }
    return found;
}

std::string CutCp936(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = 0;
    while (end < maxBytes) {
        size_t width = IsCp936LeadByte(static_cast<unsigned char>(text[end])) ? 2 : 1;
        // With maxBytes 3 and two two-byte characters, end stops at 2.
        if (end + width > maxBytes) break;
        end += width;
    }
    return text.substr(0, end);
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    size_t i = 0;
    while (i < prefix.size()) {
        unsigned char p = static_cast<unsigned char>(prefix[i]);
        if (IsCp936LeadByte(p) && i + 1 < prefix.size()) {
            // Second bytes 0x41 and 0x61 belong to different characters, so folding case here
            // would match wrong text. The size check at the top keeps text[i + 1] in range.
            if (text[i] != prefix[i] || text[i + 1] != prefix[i + 1]) return false;
            i += 2;
            continue;
        }
        if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return false;
        ++i;
    }
    return true;
}
