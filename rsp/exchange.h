// The outcome of one request/reply exchange of the protocol client, and the
// per-request choices the exchange leaves to its caller. Every request goes
// through CGDBServerProtocol::Exchange (or, for a request whose reply comes
// later, SendRequest), so that time-outs, damage and resynchronisation are
// handled in one place and each call site only says what it accepts.
//
// Time bounds, with T the reply time-out (1000 ms): the acknowledgement of a
// transmission is awaited until T after it was sent, at most four
// transmissions; the reply is awaited in at most three tries within 3T, each
// try until T for the frame's '$' and T from the '$' to the checksum. Stray
// bytes never move a deadline. After any time-out the next request first
// drains the input until it stays quiet for RSP_RESYNC_QUIET_MS (at most
// RSP_RESYNC_LIMIT_MS, and at most RSP_RESYNC_MAX_BYTES bytes, so that a
// flood is not read through at the next request's cost).
#pragma once

#include <cstdint>

constexpr int RSP_RESYNC_QUIET_MS = 100;
constexpr int RSP_RESYNC_LIMIT_MS = 1000;
constexpr int64_t RSP_RESYNC_MAX_BYTES = 256 * 1024;

enum class ExchangeStatus {
    kReply,       // a reply that is not an error and not empty (data or "OK")
    kErrorReply,  // "E" + two hex digits (code in errorCode) or "E." text (code -1)
    kEmptyReply,  // the server does not handle the request
    kNoAck,       // the request was never acknowledged, nor answered
    kTimeout,     // acknowledged, but no reply came in time
    kDamaged,     // the reply never arrived intact (three damaged frames)
    kLost,        // the connection is gone, a read was cancelled or a write failed
    kNotSent,     // refused before sending: larger than the server accepts
};

struct ExchangeOutcome {
    ExchangeStatus status = ExchangeStatus::kLost;
    int errorCode = -1;
    // The reply text (the protocol's packet buffer, valid until the next
    // exchange); "" for every status but kReply and kErrorReply.
    const char* reply = "";
    int length = 0;

    bool replied() const { return status == ExchangeStatus::kReply; }
    // Any answer of the server: a reply, an error reply or an empty reply.
    bool answered() const {
        return status == ExchangeStatus::kReply || status == ExchangeStatus::kErrorReply ||
               status == ExchangeStatus::kEmptyReply;
    }
    // The request may have reached the server without its answer reaching
    // us: what it asked for may have been done.
    bool unanswered() const {
        return status == ExchangeStatus::kNoAck || status == ExchangeStatus::kTimeout ||
               status == ExchangeStatus::kDamaged;
    }
};

// How a request is sent.
struct RequestPolicy {
    // Send the request again when its acknowledgement does not come in time.
    // Off for requests that must not be done twice (resuming the target):
    // those are sent again only after a '-'.
    bool repeatAfterTimeout = true;
};

// What came of sending a request (the first half of an exchange).
enum class SendStatus {
    kAcknowledged,  // '+'
    kReplyArrived,  // a frame came instead: the reply, now in the packet buffer
    kNoAck,         // no '+' after every transmission
    kLost,
    kNotSent,
};

// Text of a status for messages and test output.
const char* ExchangeStatusName(ExchangeStatus status);
