// The target client's exchange: the removals owed for breakpoints whose
// insertion went unanswered go first, then the request through the packet
// channel; and the packet layer's classic names over the channel.
#include <string>
#include <utility>
#include <vector>

#include "rsp/gdb_protocol.h"

void CGDBServerProtocol::SendOwedRemovals() {
    // A "Z0" that went unanswered may still have planted its breakpoint: it
    // is removed once, whatever the answer, so that the target does not
    // stop where the host believes there is no breakpoint.
    std::vector<std::string> owed;
    owed.swap(owedRemovals);
    for (const std::string& removal : owed) channel_.Exchange(removal);
}

ExchangeOutcome CGDBServerProtocol::Exchange(const std::string& request, const RequestPolicy& policy) {
    SendOwedRemovals();
    return channel_.Exchange(request, policy);
}

ExchangeOutcome CGDBServerProtocol::ExchangeFirstPacket(const std::string& request) {
    SendOwedRemovals();
    return channel_.ExchangeFirstPacket(request);
}

int CGDBServerProtocol::putpkt(const char* data, int length) {
    if (!data || length < 0) length = 0;
    return channel_.SendRequest(std::string(data, static_cast<size_t>(length)), ReplyShape::kReply) ==
                   SendStatus::kAcknowledged
               ? 1
               : 0;
}

int CGDBServerProtocol::getpkt(bool forever) {
    const ExchangeOutcome outcome = channel_.AwaitReply(forever);
    if (outcome.answered()) return outcome.length;
    channel_.ClearPacket();
    return -1;
}
