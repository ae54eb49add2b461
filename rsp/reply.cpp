/*
 * Sorts reply texts by their leading characters and checks hex texts digit by digit, keeping no
 * state. ReplyErrorCode relies on ClassifyReply, while IsMonitorErrorReply tests its own error
 * form, so a change to one does not reach the other. The two checks given a length do not look for
 * a terminator.
 */
#include "rsp/reply.h"

#include <cstring>

#include "rsp/encoding.h"

ReplyKind ClassifyReply(const char* reply) {
    if (!reply || reply[0] == '\0') return ReplyKind::kEmpty;
    if (reply[0] == 'O' && reply[1] == 'K' && reply[2] == '\0') return ReplyKind::kOk;
    if (reply[0] == 'E') {
        if (reply[1] == '.') return ReplyKind::kErrorText;
        // Tested left to right: a short reply such as "E" or "E0" fails at its terminator, before
        // anything past it is read.
        if (HexDigitValue(reply[1]) >= 0 && HexDigitValue(reply[2]) >= 0 && reply[3] == '\0') return ReplyKind::kError;
    }
    return ReplyKind::kData;
}

int ReplyErrorCode(const char* reply) {
    if (ClassifyReply(reply) != ReplyKind::kError) return -1;
    // Both digits are known to be hex here, a null reply included among those turned away: "E1f"
    // gives 1 * 16 + 15 = 31.
    return HexDigitValue(reply[1]) * 16 + HexDigitValue(reply[2]);
}

bool IsHexPayload(const char* text, size_t length, size_t minBytes, size_t maxBytes) {
    if (!text || length % 2 != 0) return false;
    const size_t bytes = length / 2;
    // The bounds count bytes, not digits: 8 digits are 4 bytes. Empty text passes when minBytes is
    // 0.
    if (bytes < minBytes || bytes > maxBytes) return false;
    // Every non-digit has the sign bit set: one test after the loop instead
    // of a branch per digit.
    int8_t any = 0;
    for (size_t i = 0; i < length; ++i) any = static_cast<int8_t>(any | HexDigitValue(text[i]));
    return any >= 0;
}

bool IsRegisterImage(const char* text, size_t length) {
    if (!text || length == 0 || length % 2 != 0) return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] != 'x' && HexDigitValue(text[i]) < 0) return false;
    return true;
}

bool IsMonitorErrorReply(const char* reply) {
    auto decimal = [](char c) { return c >= '0' && c <= '9'; };
    return reply && reply[0] == 'E' && decimal(reply[1]) && decimal(reply[2]) && reply[3] == '\0';
}

bool IsConsoleOutputReply(const char* reply) {
    if (!reply || reply[0] != 'O') return false;
    size_t digits = 0;
    for (const char* at = reply + 1; *at; ++at, ++digits)
        if (HexDigitValue(*at) < 0) return false;
    // A bare "O" passes with zero digits; "O4" fails as half a byte.
    return digits % 2 == 0;
}
