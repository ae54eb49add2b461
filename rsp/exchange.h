// The outcome of one request/reply exchange of the protocol client, and the
// per-request choices the exchange leaves to its caller. Every request goes
// through PacketChannel::Exchange (or, for a request whose reply comes
// later, SendRequest), so that time-outs, damage and getting back in step
// are handled in one place and each call site only says what it accepts.
#pragma once

#include <cstdint>

enum class ExchangeStatus {
    kReply,       // a reply that is not an error and not empty (data or "OK")
    kErrorReply,  // "E" + two hex digits (code in errorCode) or "E." text (code -1)
    kEmptyReply,  // the server does not handle the request
    kNoAck,       // the request was never acknowledged
    kTimeout,     // acknowledged, but no reply came in time
    kDamaged,     // the reply never arrived intact
    kLost,        // the connection is gone, a wait was cancelled or a write failed
    kNotSent,     // refused before sending: larger than the server accepts, or
                  // the server could not be brought back in step first
};

struct ExchangeOutcome {
    ExchangeStatus status = ExchangeStatus::kLost;
    int errorCode = -1;
    // The reply text (the channel's packet buffer, valid until the next
    // frame arrives); "" for every status but kReply and kErrorReply.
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
    // Wait for the acknowledgement as long as for any request (4T). Off for
    // requests that must not be done twice and whose caller must know soon
    // (resuming the target): they wait T, and are sent again only after a
    // '-'.
    bool patientAck = true;
};

// What came of sending a request (the first half of an exchange).
enum class SendStatus {
    kAcknowledged,  // '+' (or, without acknowledgements, written)
    kNoAck,         // no '+' within the wait
    kLost,
    kNotSent,
};
