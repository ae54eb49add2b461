// Remote monitor commands ("qRcmd") and the dispatcher of CRDP::Command.
#include <cstring>
#include <string>

#include "platform/output.h"
#include "platform/sync.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/reply.h"

namespace {

// The room "qRcmd," needs besides the command's hex digits.
constexpr size_t kRequestHead = 6;
constexpr size_t kRequestMargin = 8;

// However much console output a server streams before the result, a
// command ends: once it has gone on for this many reply time-outs T (each
// packet still within its own 3 T, so 13 T at most), or once its output
// passes this many bytes.
constexpr int kOutputTimeouts = 10;
constexpr size_t kOutputBytes = 64 * 1024;

}  // namespace

int CGDBServerProtocol::MonitorCommand(const char* text, char* output) {
    if (!text) text = "";
    const size_t length = std::strlen(text);
    if (kRequestHead + 2 * length + kRequestMargin > static_cast<size_t>(RequestPacketSize())) return 1;

    std::string request = "qRcmd,";
    AppendHexBytes(&request, reinterpret_cast<const uint8_t*>(text), length);
    const uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(kOutputTimeouts) * ReplyTimeoutMs();
    ExchangeOutcome outcome = ExchangeFirstPacket(request);
    // Console output comes before the result: the user reads it in the
    // output window, line by line; the result goes to the caller's buffer.
    size_t shown = 0;
    while (outcome.replied() && IsConsoleOutputReply(outcome.reply)) {
        shown += ShowConsoleOutput(outcome.reply + 1, kOutputBytes - shown);
        if (shown > kOutputBytes || plat::MonotonicMs() >= deadline) {
            EndConsoleLine();
            OutputMessage("Monitor command abandoned: the server's output went on past %u KiB or %d ms\n",
                          static_cast<unsigned>(kOutputBytes / 1024), kOutputTimeouts * ReplyTimeoutMs());
            // The rest of its output, and its result, are recognised as this
            // request's when they come, and dropped.
            channel_.GiveUpRequest();
            return 1;
        }
        outcome = AwaitReply();
    }
    EndConsoleLine();
    if (!outcome.answered()) return 1;
    const char* reply = outcome.reply;
    if (reply[0] == '\0') return 1;
    if (std::strcmp(reply, "OK") == 0) return 0;
    if (IsMonitorErrorReply(reply)) return 1;
    if (output) {
        size_t n = DecodeHexBytes(reply, reinterpret_cast<uint8_t*>(output), RDP_MONITOR_OUTPUT_SIZE - 1);
        output[n] = '\0';
    }
    return 0;
}

int CGDBServerProtocol::Command(uint32_t kind, uintptr_t argument, char* output) {
    const OperationScope operation(*this);
    if (kind == RDP_CMD_MONITOR) return MonitorCommand(reinterpret_cast<const char*>(argument), output);
    if (kind <= RDP_CMD_LIBRARY_ADDRESS) return QueryCommand(kind, argument);
    return 1;
}
