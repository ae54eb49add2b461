// File-I/O requests and console lines: the input's first line as a request
// carried out on a small target memory, the rest as console pieces of
// changing streams; then the whole input as what a server sends while the
// target runs (every line a packet), File-I/O requests and console output
// among them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rsp/console_lines.h"
#include "rsp/file_io.h"
#include "rsp/gdb_protocol.h"
#include "tests/fuzz/fuzz_link.h"

namespace {

// Addresses 0x1000 to 0x1fff are the readable and writable target memory; a transfer that leaves
// this range fails.
constexpr uint32_t kBase = 0x1000;
constexpr size_t kMemory = 4096;
constexpr size_t kLimit = 64;

class FakePort : public FileIoPort {
public:
    bool ReadTarget(uint32_t address, uint8_t* bytes, uint32_t count) override {
        FUZZ_CHECK(count <= FILEIO_MAX_TRANSFER);
        if (!Inside(address, count)) return false;
        std::memcpy(bytes, memory + (address - kBase), count);
        return true;
    }
    bool WriteTarget(uint32_t address, const uint8_t* bytes, uint32_t count) override {
        FUZZ_CHECK(count == FILEIO_TIMEVAL_SIZE || count == FILEIO_STAT_SIZE);
        if (!Inside(address, count)) return false;
        std::memcpy(memory + (address - kBase), bytes, count);
        return true;
    }
    void ConsoleWrite(int descriptor, const uint8_t*, size_t count) override {
        FUZZ_CHECK(descriptor == 1 || descriptor == 2);
        written += count;
    }
    void EndConsoleLine() override {}
    // A fixed time keeps the outcome of an input the same on each run.
    FileIoTime HostTime() override { return FileIoTime{1700000000, 123456}; }

    uint8_t memory[kMemory] = {};
    size_t written = 0;

private:
    static bool Inside(uint32_t address, uint32_t count) {
        // The first test keeps the subtraction from wrapping below zero, and the 64-bit sum keeps
        // a huge count from wrapping past the limit. Address 0x1ff0 with count 0x20 gives 0xff0 +
        // 0x20 = 0x1010, above 0x1000, so it is refused.
        return address >= kBase && uint64_t{address - kBase} + count <= kMemory;
    }
};

class CountingSink : public LineSink {
public:
    void Line(const char* text, size_t length) override {
        FUZZ_CHECK(length <= kLimit);
        for (size_t i = 0; i < length; ++i) FUZZ_CHECK(text[i] != '\0' && text[i] != '\n' && text[i] != '\r');
        bytes += length;
    }
    size_t bytes = 0;
};

void CheckRequest(const std::string& text) {
    // c_str() ends the request at its first NUL, so bytes after one in the input line do not reach
    // the parser.
    const FileIoRequest request = ParseFileIoRequest(text.c_str());
    FUZZ_CHECK(request.argumentCount <= FILEIO_MAX_ARGUMENTS);
    if (request.call == FileIoCall::kUnknown) FUZZ_CHECK(!request.wellFormed);
    FakePort port;
    const FileIoResult result = CarryOutFileIo(request, port);
    FUZZ_CHECK(result.value >= -1 && result.value <= FILEIO_MAX_TRANSFER);
    // Failure and error code go together: -1 without an error, or an error beside a count, fails
    // the check.
    FUZZ_CHECK((result.value == -1) == (result.error != 0));
    // The bytes the port received must match the count reported to the target; a write that
    // returns 0 or -1 must have left the console untouched.
    if (request.call == FileIoCall::kWrite && result.value > 0)
        FUZZ_CHECK(port.written == static_cast<size_t>(result.value));
    else
        FUZZ_CHECK(port.written == 0);
    // Nothing but the console and the clock: a refused call never succeeds.
    if (request.call == FileIoCall::kOpen || request.call == FileIoCall::kUnlink ||
        request.call == FileIoCall::kRename || request.call == FileIoCall::kStat)
        FUZZ_CHECK(result.value == -1);
    for (bool interrupted : {false, true}) {
        const std::string reply = FileIoReply(result, interrupted);
        FUZZ_CHECK(reply.size() >= 2 && reply[0] == 'F');
        FUZZ_CHECK(reply.find_first_not_of("F-0123456789abcdef,C") == std::string::npos);
        FUZZ_CHECK(interrupted == (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, ",C") == 0));
    }
}

void CheckLines(const uint8_t* data, size_t size) {
    ConsoleLines console(kLimit);
    CountingSink sink;
    size_t kept = 0;
    for (size_t at = 0; at < size;) {
        // One header byte picks both the stream, 1 to 3, and the piece length: 100 gives stream 1
        // + 100 % 3 = 2 and up to 100 / 3 = 33 bytes. The largest length, 85, exceeds kLimit, so a
        // single piece can be too long for one line.
        const int stream = 1 + data[at] % 3;
        const size_t count = std::min<size_t>(size - at - 1, data[at] / 3u);
        const uint8_t* piece = data + at + 1;
        // Leaves out the NUL, CR and LF bytes that CountingSink::Line rejects, so that this total
        // can be compared with the sink's.
        for (size_t i = 0; i < count; ++i) kept += piece[i] != '\0' && piece[i] != '\n' && piece[i] != '\r';
        console.Add(stream, piece, count, sink);
        at += 1 + count;
    }
    // Text without a line end may still be held here; unless it is flushed first, it would be
    // missing from sink.bytes in the comparison below.
    console.Flush(sink);
    FUZZ_CHECK(!console.HoldsPartial());
    // Every byte of text reaches a line.
    FUZZ_CHECK(sink.bytes == kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallMessageSink();
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    CheckRequest(std::string(reinterpret_cast<const char*>(data), end ? static_cast<size_t>(end - data) : size));
    CheckLines(data, size);

    std::vector<std::string> replies = SplitReplies(data, size);
    // OpenedClient puts "S05" after the first reply, so the server sends PacketSize, S05, the
    // vCont list and then the input's own lines.
    replies.insert(replies.begin(), {"PacketSize=1000", "vCont;c;C;s;S"});
    OpenedClient client(replies);
    if (client.openResult != 0) return 0;
    RdpRunRequest request{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
    const int result = client.protocol.Execute(&request);
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(!client.protocol.WaitingForStop());
    // Every File-I/O request was answered with an "F" reply of the
    // protocol's form.
    for (const std::string& frame : WrittenFrames(client.link.written()))
        if (frame[0] == 'F') FUZZ_CHECK(frame.find_first_not_of("F-0123456789abcdef,C") == std::string::npos);
    return 0;
}
