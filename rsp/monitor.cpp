// Remote monitor commands ("qRcmd") and the dispatcher of CRDP::Command.
#include <cstring>
#include <string>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/reply.h"

namespace {

// The room "qRcmd," needs besides the command's hex digits.
constexpr size_t kRequestHead = 6;
constexpr size_t kRequestMargin = 8;

}  // namespace

int CGDBServerProtocol::MonitorCommand(const char* text, char* output) {
    if (!text) text = "";
    const size_t length = std::strlen(text);
    if (kRequestHead + 2 * length + kRequestMargin > static_cast<size_t>(RequestPacketSize())) return 1;

    std::string request = "qRcmd,";
    AppendHexBytes(&request, reinterpret_cast<const uint8_t*>(text), length);
    ExchangeOutcome outcome = Exchange(request);
    // Console output comes before the result and is dropped; it never
    // reaches the caller. Each packet has its own deadline.
    while (outcome.replied() && outcome.reply[0] == 'O' && outcome.reply[1] != 'K') outcome = AwaitReply();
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
