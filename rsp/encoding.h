// The text encodings that the request builders share. Hex output is always
// lowercase; hex input is accepted in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Digits of v without leading zeros, at least one ("0" for zero).
std::string HexNumber(uint32_t v);
// Number of digits HexNumber(v) has.
int HexLength(uint32_t v);
// Exactly width digits, leading zeros added (v must fit).
std::string HexFixed(uint32_t v, int width);
// Two digits per byte, high nibble first.
std::string HexBytes(const uint8_t* bytes, size_t count);
void AppendHexBytes(std::string* out, const uint8_t* bytes, size_t count);
// Digit values by character, -1 for a character that is not a hex digit.
// Inline, since memory replies are checked and decoded digit by digit, a
// quarter of a megabyte at a time.
struct HexDigitTable {
    int8_t value[256];
    constexpr HexDigitTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int d = 0; d < 10; ++d) value['0' + d] = static_cast<int8_t>(d);
        for (int d = 0; d < 6; ++d) {
            value['a' + d] = static_cast<int8_t>(10 + d);
            value['A' + d] = static_cast<int8_t>(10 + d);
        }
    }
};
inline constexpr HexDigitTable kHexDigitValues{};

// Value of one hex digit, or -1 when c is not one.
inline int HexDigitValue(char c) { return kHexDigitValues.value[static_cast<uint8_t>(c)]; }
// Pairs to bytes, high nibble first: stops after maxBytes or at the first pair
// whose first or second character is the NUL; returns the bytes produced.
// A pair holding any other non-hex character decodes as if that digit were 0.
size_t DecodeHexBytes(const char* text, uint8_t* out, size_t maxBytes);

// Binary escaping for "X" data: '$', '#' and '}' become '}' and the byte XOR
// 0x20. Stops before a byte whose encoding would exceed outputLimit.
struct EscapeResult {
    size_t outputLength;
    size_t consumed;
};
EscapeResult EscapeBinary(const uint8_t* input, size_t inputLength, char* output, size_t outputLimit);
