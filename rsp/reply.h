// The rules by which a reply text is read, in one place: what is an
// acknowledgement, what is an error, what says "not supported" and what is
// data. Every request kind applies these and then its own shape check.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ReplyKind {
    kEmpty,      // "": the server does not handle the request
    kOk,         // exactly "OK"
    kError,      // "E" and exactly two hex digits (either case), nothing else
    kErrorText,  // "E." and any text (the textual error form)
    kData,       // anything else, including long texts that begin with 'E'
};

ReplyKind ClassifyReply(const char* reply);

// The number of an "E" + two digit reply, -1 for any other text.
int ReplyErrorCode(const char* reply);

// True when the text is a whole number of bytes in hex: an even count of
// hex digits (either case), at least minBytes and at most maxBytes of them.
bool IsHexPayload(const char* text, size_t length, size_t minBytes, size_t maxBytes);

// True for a register image: an even, non-zero count of characters that are
// hex digits or 'x' (a register the server cannot read).
bool IsRegisterImage(const char* text, size_t length);

// A monitor command's result is hex-encoded console text, so its error form
// is narrower: "E" and two decimal digits ("E0A" is the byte 0xE0 and half
// of another).
bool IsMonitorErrorReply(const char* reply);

// Console output of the server ("O" and hex text: whole bytes), which may
// come before a stop reply or a monitor command's result; "OK" is none.
bool IsConsoleOutputReply(const char* reply);
