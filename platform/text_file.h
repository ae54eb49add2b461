// Text files as editors write them: with or without a byte-order mark, in
// UTF-8, UTF-16 or a single-byte/double-byte code page. Pure code, the same
// on every system.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

enum class TextFileEncoding {
    kUnmarked,  // no byte-order mark: the bytes as they are (GBK, ASCII, UTF-8 without mark)
    kUtf8,      // EF BB BF, what Notepad writes for "UTF-8"
    kUtf16Le,   // FF FE, Notepad's "Unicode"
    kUtf16Be,   // FE FF
};

// Removes a byte-order mark at the start of the bytes and says which it was.
inline TextFileEncoding TakeByteOrderMark(std::string* bytes) {
    const auto at = [bytes](size_t i) { return static_cast<uint8_t>((*bytes)[i]); };
    if (bytes->size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        bytes->erase(0, 3);
        return TextFileEncoding::kUtf8;
    }
    if (bytes->size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
        bytes->erase(0, 2);
        return TextFileEncoding::kUtf16Le;
    }
    if (bytes->size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
        bytes->erase(0, 2);
        return TextFileEncoding::kUtf16Be;
    }
    return TextFileEncoding::kUnmarked;
}

// UTF-16 bytes (without their mark) as UTF-8. A lone surrogate becomes
// U+FFFD; an odd last byte is dropped.
inline std::string Utf8FromUtf16(const std::string& bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](size_t i) -> uint32_t {
        const uint32_t a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    const auto put = [&out](uint32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        put(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
    }
    return out;
}

}  // namespace plat
