// The target's and the server's console: File-I/O requests that come while
// the target runs (semihosting passed on by the server) served and answered,
// and console text of both shown in the output window one message per line.
#include <chrono>
#include <string>
#include <vector>

#include "platform/output.h"
#include "rsp/encoding.h"
#include "rsp/file_io.h"
#include "rsp/gdb_protocol.h"
#include "rsp/memory_transfer.h"

namespace {

// Target and server text is never a format.
class OutputWindowLines : public LineSink {
public:
    void Line(const char* text, size_t length) override {
        OutputMessage("%.*s\n", static_cast<int>(length), text);
    }
};

// A request's view of the session: the target's memory through the usual
// transfers (the target is stopped in the server meanwhile), the console
// through the output window, the host's clock.
class SessionFileIo : public FileIoPort {
public:
    explicit SessionFileIo(CGDBServerProtocol& protocol) : protocol_(protocol) {}

    bool ReadTarget(uint32_t address, uint8_t* bytes, uint32_t count) override {
        return ReadMemory(protocol_, address, bytes, static_cast<int>(count)) == static_cast<int>(count);
    }
    bool WriteTarget(uint32_t address, const uint8_t* bytes, uint32_t count) override {
        return WriteMemory(protocol_, address, bytes, static_cast<int>(count));
    }
    void ConsoleWrite(int descriptor, const uint8_t* bytes, size_t count) override {
        protocol_.ShowConsole(descriptor == 2 ? ConsoleLines::kTargetStderr : ConsoleLines::kTargetStdout, bytes,
                              count);
    }
    void EndConsoleLine() override { protocol_.EndConsoleLine(); }
    FileIoTime HostTime() override {
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
        return FileIoTime{micros / 1000000, micros % 1000000};
    }

private:
    CGDBServerProtocol& protocol_;
};

}  // namespace

bool CGDBServerProtocol::ServeFileIoRequest() {
    run_->BeginFileIo();
    // The request's own exchanges reuse the packet buffer, and the run's
    // packets are the ones awaited again after them.
    const std::string request = packet();
    const uint32_t run = channel_.CurrentRequest();
    SessionFileIo port(*this);
    const FileIoResult result = CarryOutFileIo(ParseFileIoRequest(request.c_str()), port);
    channel_.ResumeAwaiting(run);
    return SendFileIoReply(result);
}

void CGDBServerProtocol::ShowConsole(int stream, const uint8_t* bytes, size_t count) {
    OutputWindowLines window;
    plat::CriticalSectionLock lock(consoleLock);
    console.Add(stream, bytes, count, window);
}

size_t CGDBServerProtocol::ShowConsoleOutput(const char* hex, size_t maxBytes) {
    const size_t held = std::char_traits<char>::length(hex) / 2;
    std::vector<uint8_t> bytes(held < maxBytes ? held : maxBytes);
    const size_t decoded = DecodeHexBytes(hex, bytes.data(), bytes.size());
    ShowConsole(ConsoleLines::kServer, bytes.data(), decoded);
    return held;
}

void CGDBServerProtocol::EndConsoleLine() {
    OutputWindowLines window;
    plat::CriticalSectionLock lock(consoleLock);
    console.Flush(window);
}
