// Requests and reply parsing of the thread, section-offset and library-list
// queries (CGDBServerProtocol::QueryCommand). Everything here is free of I/O
// so that it can be checked without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rsp/rdp.h"

// A server that keeps answering "m" must not make a query run or grow
// forever. These limits are far above what a Cortex-M target reports (some
// servers send one thread per reply, hence as many replies as threads).
constexpr size_t THREAD_LIST_MAX_REPLIES = 1024;        // "m" replies per thread-list query
constexpr size_t THREAD_LIST_MAX_THREADS = 1024;        // numbers appended per thread-list query
constexpr size_t LIBRARY_LIST_MAX_TEXT = 1024 * 1024;   // collected library-list bytes
constexpr int LIBRARY_LIST_MAX_DEPTH = 32;               // element nesting the parser is given

// "T%08x", or "T-%08x" with the absolute value for a negative thread.
std::string ThreadAliveRequest(int32_t thread);
// "Hg" and "0" for RDP_NO_THREAD, "-" and the hex of the absolute value for a
// negative thread, the hex of the thread otherwise.
std::string SetThreadRequest(int32_t thread);
// "qXfer:libraries:read::" offset "," length, both in hex.
std::string LibraryReadRequest(uint32_t offset, uint32_t length);

// True when the reply begins with "OK".
bool IsOkReply(const char* reply);

// The thread a "qC" reply names ("QC" and hex digits); false when it names
// none.
bool ParseCurrentThreadReply(const char* reply, int32_t* thread);

// Appends the non-zero thread numbers of one "m" reply of qfThreadInfo /
// qsThreadInfo (the text after the "m": hex numbers separated by ',') until
// the list holds limit numbers. Reading stops at the first field that is not
// a hex number. False when a number had to be left out for the limit.
bool AppendThreadListPart(const char* numbers, RdpThreadList* list, size_t limit);

enum class OffsetsResult {
    Understood,   // all three fields read
    Empty,        // empty reply
    Error,        // reply beginning with "E"
    Wrong,        // a label missing where expected
};
// Parses a "qOffsets" reply "Text=x;Data=y;Bss=z". For Understood and Wrong
// the fields are first set to 0, then filled as far as the reply was read;
// for Empty and Error they are left alone.
OffsetsResult ParseSectionOffsets(const char* reply, RdpSectionOffsets* offsets);

// "0x" followed by at least one hex digit (either case; reading stops at the
// first other character). Only the low 32 bits of a longer number are kept.
bool ParseHexPrefixed(const char* text, uint32_t* value);

// Gathers the parts of a "qXfer:libraries:read" transfer.
class LibraryListCollector {
public:
    enum Step { More, Last, Failed };
    // Takes one supported (non-empty, non-error) reply: "m" with data (more follows) or "l" with
    // optional data (the last part). Anything else fails, and so does a
    // text that would grow beyond LIBRARY_LIST_MAX_TEXT.
    Step Add(const char* reply);
    // The offset of the next request: the data characters received so far.
    uint32_t offset() const { return static_cast<uint32_t>(text_.size()); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Looks the query's name up in a library-list document and sets the code
// and data addresses from the first matching elements, by their flags
// (0x4 code first, else 0x2 data). Returns 0 when the text parsed as XML and
// has a "library-list" node (whether or not the name was found), else 1.
int FindLibraryAddresses(const char* xml, RdpLibraryQuery* query);
