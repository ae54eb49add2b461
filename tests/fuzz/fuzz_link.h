// What the fuzz targets share: an in-memory connection for the protocol
// client, reply framing, and an output window that checks every message.
//
// MemoryLink is a CSerial without a reader thread: its queue holds the bytes
// the "server" sends, all of them queued before the client runs, and the
// stream is marked ended, so that once they are consumed every read fails at
// once (as after a closed connection) instead of waiting for time-outs. Its
// transport keeps every byte the client writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "transport/serial.h"

class MemoryTransport : public CSerOpsBase {
public:
    MemoryTransport() : CSerOpsBase("memory") {}
    int Open(const void*) override { return 0; }
    void Close() override {}
    int Write(const void* data, int length) override;
    int Flush() override { return 0; }
    int FlushInput() override { return 0; }
    int ReadChunk(unsigned) override { return 0; }
    int WriteChunk(const void*, int length) override { return length; }
    void GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) override;
    void EndWait() override {}
    int Select(int, fd_set*, fd_set*, fd_set*, timeval*) override { return 0; }

    std::string written;
};

class MemoryLink {
public:
    // The server's bytes, in the order the client will read them.
    MemoryLink(const void* data, size_t size);
    explicit MemoryLink(const std::string& bytes) : MemoryLink(bytes.data(), bytes.size()) {}
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    SerialCell& cell() { return cell_; }
    // Everything the client wrote so far.
    const std::string& written() const { return transport_->written; }

private:
    SerialCell cell_;
    MemoryTransport* transport_;
};

// "$" data "#" and the two checksum digits.
std::string Frame(const std::string& data);
// The frames of the texts, each after the '+' that acknowledges the request
// it answers.
std::string AckedFrames(const std::vector<std::string>& replies);
// The input cut at each '\n' into texts, with the frame bytes '$' and '#'
// removed so that each text arrives as one frame ('*' stays: it is the
// server's run-length encoding and expands on arrival).
std::vector<std::string> SplitReplies(const uint8_t* data, size_t size);

// The data parts of the frames a client wrote ("$...#xx" each), in order.
std::vector<std::string> WrittenFrames(const std::string& written);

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
// "qSupported" answer.
struct OpenedClient {
    explicit OpenedClient(const std::vector<std::string>& replies);
    MemoryLink link;
    CGDBServerProtocol protocol;
    int openResult;
};
