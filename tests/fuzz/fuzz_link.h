// What the fuzz targets share besides the in-memory connection: cutting the
// input into replies, a protocol client opened on them, and an output window
// that checks every message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/memory_link.h"

// The input cut at each '\n' into texts, with the frame bytes '$' and '#'
// removed so that each text arrives as one frame ('*' stays: it is the
// server's run-length encoding and expands on arrival).
std::vector<std::string> SplitReplies(const uint8_t* data, size_t size);

// Stops the process with a message: a property of the target failed.
[[noreturn]] void FuzzFail(const char* what);
#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) FuzzFail(#condition); \
    } while (0)

// Creates, once per process, a "ListWin" window that takes every message of
// the driver and checks that it is a NUL-terminated text of its size.
void InstallMessageSink();

// A protocol client on a link, opened with the first reply as the
// "qSupported" answer ("S05" answers the "?" after it).
struct OpenedClient {
    explicit OpenedClient(const std::vector<std::string>& replies);
    MemoryLink link;
    CGDBServerProtocol protocol;
    int openResult;
};
