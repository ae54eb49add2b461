// The text encodings shared by the request builders.
#include "rsp/encoding.h"

namespace {

const char kDigits[] = "0123456789abcdef";

}  // namespace

std::string HexNumber(uint32_t v) {
    return HexFixed(v, HexLength(v));
}

int HexLength(uint32_t v) {
    // Starts at 1 so that zero still has a digit; 0x100 shifts to 0x10, 0x1 and 0, which makes 3.
    int digits = 1;
    while (v >>= 4) ++digits;
    return digits;
}

std::string HexFixed(uint32_t v, int width) {
    if (width <= 0) return std::string();
    std::string out(static_cast<size_t>(width), '0');
    // Fills from the right and stops once v is used up, so the '0' fill supplies the leading
    // zeros: 0x1a at width 4 gives "001a".
    for (int i = width - 1; i >= 0 && v != 0; --i) {
        out[static_cast<size_t>(i)] = kDigits[v & 0xF];
        v >>= 4;
    }
    return out;
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
    std::string out;
    AppendHexBytes(&out, bytes, count);
    return out;
}

void AppendHexBytes(std::string* out, const uint8_t* bytes, size_t count) {
    if (!out || !bytes) return;
    const size_t start = out->size();
    out->resize(start + 2 * count);
    // Taken after the resize, which may move the string's storage.
    char* digits = &(*out)[start];
    for (size_t i = 0; i < count; ++i) {
        digits[2 * i] = kDigits[bytes[i] >> 4];
        digits[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
}

size_t DecodeHexBytes(const char* text, uint8_t* out, size_t maxBytes) {
    if (!text || !out) return 0;
    size_t produced = 0;
    // text[1] is read only when text[0] is not the NUL, so the scan never passes the terminator; a
    // lone last digit is left undecoded.
    while (produced < maxBytes && text[0] != '\0' && text[1] != '\0') {
        // A digit that is not hex (an unavailable "xx", say) counts as 0.
        const int high = HexDigitValue(text[0]);
        const int low = HexDigitValue(text[1]);
        out[produced++] = static_cast<uint8_t>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
        text += 2;
    }
    return produced;
}

EscapeResult EscapeBinary(const uint8_t* input, size_t inputLength, char* output, size_t outputLimit) {
    EscapeResult result{0, 0};
    if (!input || !output) return result;
    while (result.consumed < inputLength) {
        uint8_t b = input[result.consumed];
        bool escaped = b == '$' || b == '#' || b == '}';
        size_t need = escaped ? 2 : 1;
        // Both bytes of an escape must fit before either is written, so a pair is never split, and
        // consumed tells the caller where to go on. '#' (0x23) goes out as '}' and 0x03.
        if (result.outputLength + need > outputLimit) break;
        if (escaped) {
            output[result.outputLength++] = '}';
            output[result.outputLength++] = static_cast<char>(b ^ 0x20);
        } else {
            output[result.outputLength++] = static_cast<char>(b);
        }
        ++result.consumed;
    }
    return result;
}
