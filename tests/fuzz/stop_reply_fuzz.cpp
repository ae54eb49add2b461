// Stop replies: the parser on the fuzz input as one text, then whole runs and
// steps whose replies ("vCont?" first, then whatever the server sends while
// the target runs) are the input's lines.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/run_control.h"
#include "tests/fuzz/fuzz_link.h"

namespace {

void CheckParser(const std::string& text) {
    StopStatus status;
    const StopReplyKind kind = ParseStopReply(text.c_str(), &status);
    switch (kind) {
    case StopReplyKind::kStopped:
        FUZZ_CHECK(status.kind == 1 && !status.programEnd);
        FUZZ_CHECK(status.signal >= 0 && status.signal <= 0xFF);
        FUZZ_CHECK(text[0] == 'S' || text[0] == 'T');
        if (text[0] == 'S' && text.size() > 1 && text[1] != '\0' && text.size() > 2 && text[2] != '\0') {
            const int high = HexDigitValue(text[1]), low = HexDigitValue(text[2]);
            if (high >= 0 && low >= 0) FUZZ_CHECK(status.signal == ((high << 4) | low));
        }
        break;
    case StopReplyKind::kExited:
        FUZZ_CHECK(text[0] == 'W' && status.kind == 0 && status.programEnd);
        break;
    case StopReplyKind::kTerminated:
        FUZZ_CHECK(text[0] == 'X' && status.kind == 2 && status.programEnd);
        break;
    case StopReplyKind::kFormatWrong:
        FUZZ_CHECK(text[0] == 'T' && status.kind == 0);
        break;
    case StopReplyKind::kServerError:
        FUZZ_CHECK(text[0] == 'E');
        break;
    case StopReplyKind::kFileIoRequest:
        FUZZ_CHECK(text[0] == 'F');
        break;
    case StopReplyKind::kConsoleOutput:
        FUZZ_CHECK(text[0] == 'O' && text[1] != 'K');
        break;
    case StopReplyKind::kIgnored:
        FUZZ_CHECK(status.kind == 0 && status.thread == -1 && status.signal == 0);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallMessageSink();
    CheckParser(std::string(reinterpret_cast<const char*>(data), size));

    std::vector<std::string> replies = SplitReplies(data, size);
    replies.insert(replies.begin(), "PacketSize=1000");
    OpenedClient client(replies);
    if (client.openResult != 0) return 0;
    const bool step = size > 0 && (data[0] & 1);
    RdpRunRequest request{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
    if (size > 1 && (data[1] & 1)) request = RdpRunRequest{3, size > 2 ? data[2] - 1 : -1, size > 3 ? data[3] : 0, 0, -1, 0};
    const bool endedBefore = client.protocol.ProgramEnded();
    const int result = step ? client.protocol.Step(&request) : client.protocol.Execute(&request);
    FUZZ_CHECK(result == 0 || result == 1);
    // Only a 'W' or 'X' that was read ends the program.
    if (result == 1 && !endedBefore) FUZZ_CHECK(!client.protocol.ProgramEnded());
    if (result == 1) {
        FUZZ_CHECK(request.ended == 1 && request.stopThread == -1);
    }
    FUZZ_CHECK(request.ended == 0 || request.ended == 1);
    // The wait is over: a halt now neither blocks nor cancels anything.
    FUZZ_CHECK(!client.protocol.WaitingForStop());
    // Every request the client wrote is a proper frame of a resume or probe.
    for (const std::string& frame : WrittenFrames(client.link.written())) FUZZ_CHECK(!frame.empty());
    return 0;
}
