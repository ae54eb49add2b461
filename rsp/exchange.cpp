// The one request/reply path of the protocol client: the request sized
// against what the server accepts, sent and acknowledged, its reply
// received and classified by the reply rules; after a time-out the link is
// brought back in step before the next request.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/output.h"
#include "platform/sync.h"
#include "rsp/gdb_protocol.h"
#include "rsp/reply.h"

namespace {

// '$', '#' and the two checksum digits around a request's data.
constexpr size_t kFrameOverhead = 4;
constexpr int kReplyTries = 3;

uint64_t After(int ms) { return plat::MonotonicMs() + static_cast<uint64_t>(ms); }

}  // namespace

const char* ExchangeStatusName(ExchangeStatus status) {
    switch (status) {
    case ExchangeStatus::kReply: return "reply";
    case ExchangeStatus::kErrorReply: return "error reply";
    case ExchangeStatus::kEmptyReply: return "empty reply";
    case ExchangeStatus::kNoAck: return "no acknowledgement";
    case ExchangeStatus::kTimeout: return "no reply in time";
    case ExchangeStatus::kDamaged: return "damaged reply";
    case ExchangeStatus::kLost: return "connection lost";
    case ExchangeStatus::kNotSent: return "not sent";
    }
    return "?";
}

ExchangeOutcome CGDBServerProtocol::Classified(FrameStatus status) {
    ExchangeOutcome outcome;
    switch (status) {
    case FrameStatus::kTimeout:
        outcome.status = ExchangeStatus::kTimeout;
        return outcome;
    case FrameStatus::kDamaged:
        outcome.status = ExchangeStatus::kDamaged;
        return outcome;
    case FrameStatus::kLost:
        outcome.status = ExchangeStatus::kLost;
        return outcome;
    case FrameStatus::kFrame:
        break;
    }
    outcome.reply = packet();
    outcome.length = lastLength;
    switch (ClassifyReply(outcome.reply)) {
    case ReplyKind::kEmpty:
        outcome.status = ExchangeStatus::kEmptyReply;
        break;
    case ReplyKind::kError:
    case ReplyKind::kErrorText:
        outcome.status = ExchangeStatus::kErrorReply;
        outcome.errorCode = ReplyErrorCode(outcome.reply);
        break;
    default:
        outcome.status = ExchangeStatus::kReply;
        break;
    }
    return outcome;
}

bool CGDBServerProtocol::FitsServerPacket(const std::string& request) {
    if (serverPacketSize > 0 && request.size() + kFrameOverhead > static_cast<size_t>(serverPacketSize)) {
        OutputMessage("Request larger than the server's packet size, not sent");
        return false;
    }
    return true;
}

SendStatus CGDBServerProtocol::Send(const std::string& request, const RequestPolicy& policy) {
    if (!FitsServerPacket(request)) return SendStatus::kNotSent;
    ClearPacket();
    return SendFrame(request.data(), static_cast<int>(request.size()), policy);
}

ExchangeOutcome CGDBServerProtocol::Transact(const std::string& request, const RequestPolicy& policy) {
    ExchangeOutcome outcome;
    switch (Send(request, policy)) {
    case SendStatus::kNotSent:
        outcome.status = ExchangeStatus::kNotSent;
        return outcome;
    case SendStatus::kLost:
        ClearPacket();
        outcome.status = ExchangeStatus::kLost;
        return outcome;
    case SendStatus::kNoAck:
        // Nothing of a damaged frame met on the way stays behind.
        ClearPacket();
        outcome.status = ExchangeStatus::kNoAck;
        return outcome;
    case SendStatus::kReplyArrived:
        return Classified(FrameStatus::kFrame);
    case SendStatus::kAcknowledged:
        break;
    }
    return AwaitReply();
}

ExchangeOutcome CGDBServerProtocol::AwaitReply() {
    const FrameStatus status = ReceiveFrame(false, After(kReplyTries * replyTimeoutMs));
    if (status != FrameStatus::kFrame) resyncNeeded = true;
    return Classified(status);
}

ExchangeOutcome CGDBServerProtocol::Exchange(const std::string& request, const RequestPolicy& policy) {
    PrepareLink();
    return Transact(request, policy);
}

SendStatus CGDBServerProtocol::SendRequest(const std::string& request, const RequestPolicy& policy) {
    PrepareLink();
    return Send(request, policy);
}

void CGDBServerProtocol::PrepareLink() {
    if (resyncNeeded) Resynchronise();
    // A "Z0" that went unanswered may still have planted its breakpoint: it
    // is removed once, whatever the answer, so that the target does not
    // stop where the host believes there is no breakpoint.
    std::vector<std::string> owed;
    owed.swap(owedRemovals);
    for (const std::string& removal : owed) {
        Transact(removal, RequestPolicy());
        if (resyncNeeded) Resynchronise();
    }
}

void CGDBServerProtocol::Resynchronise() {
    resyncNeeded = false;
    if (!link_) return;
    // Whatever still comes belongs to an earlier request: drained until the
    // link stays quiet, within a bound, so that a server that never stops
    // sending cannot hold the next request. Whole frames are acknowledged,
    // so that a server waiting for that stops repeating them.
    const uint64_t limit = After(RSP_RESYNC_LIMIT_MS);
    for (int64_t drained = 0; drained <= RSP_RESYNC_MAX_BYTES; ++drained) {
        const uint64_t now = plat::MonotonicMs();
        if (now >= limit) break;
        const int c = ReadCharUntil(std::min(now + RSP_RESYNC_QUIET_MS, limit));
        if (c < 0) break;
        if (c != '$') continue;
        int32_t stored = 0;
        const int length = ReadFrame(std::min(After(replyTimeoutMs), limit), &stored);
        if (length >= 0) HoldAck();
        drained += length >= 0 ? length : stored;
    }
    ClearPacket();
}

bool CGDBServerProtocol::NextStopPacket() {
    if (stopPacketPending) {
        stopPacketPending = false;
        return true;
    }
    return getpkt(true) >= 0;
}
