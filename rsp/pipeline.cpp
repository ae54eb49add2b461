// Pipelined block transfers: the requests of one memory block sent with a
// bounded window of them in flight, so that a block costs about one round
// trip per window instead of one per request.
//
// The model of the acknowledgement stream: every request sent is owed one
// '+' and then its reply frame, request after request, as a server that
// takes its input in order sends them: "+reply+reply...". A '+' where a
// reply is due means a reply went missing (counting '+' alone would take
// the next request's reply for it); a reply where a '+' is due, a '-', a
// time-out or a damaged frame likewise end the pipeline, and so does a
// reply the caller's check refuses (an error, or data of another length). What is
// still in flight is then drained, and the caller goes on one request at a
// time from the first request not done, on the ordinary exchange, so that
// data, result and messages are those of a transfer that never pipelined.
//
// Sends: the acknowledgements of replies and the requests that refill the
// window are held and go out together, before the next wait. Most servers
// wait for each acknowledgement before their next reply, so that wait
// comes after every reply. A server that has been seen to send a reply
// while the acknowledgement of the one before was still held here (QEMU's
// system emulation) is not kept waiting by them: its acknowledgements are
// held while more of its replies arrive within a short watch, and its
// window is refilled half a window at a time, so that a block of 32
// requests costs a handful of sends instead of one per reply (under Wine
// each send is two Wine server round trips).
#include <algorithm>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "rsp/gdb_protocol.h"

namespace {

// Measured against QEMU's gdbstub with 4 KiB packets (64 KiB RAM read and
// write, 256 KiB flash read, windows 1 to 32): natively the reads gain
// little beyond 8 requests in flight and nothing beyond 16, the writes
// nothing beyond 2; under Wine nothing beyond 6 to 12. 12 is at the knee
// of both.
constexpr size_t kMaxWindow = 12;
// Request and reply bytes in flight at most: within the smallest default
// socket buffer (64 KiB on Windows), so that neither end blocks in a send
// while the other one sends too.
constexpr size_t kInFlightBytes = 48 * 1024;
// '$', '#' and the checksum around a request's data.
constexpr size_t kFrameOverhead = 4;
// A batch of requests for a server that runs ahead of its acknowledgements
// goes out once this many bytes of them fit the window (or half the window
// has been answered).
constexpr size_t kRefillBytes = 8 * 1024;

uint64_t After(int ms) { return plat::MonotonicMs() + static_cast<uint64_t>(ms); }

enum class PipelineStop {
    kNone,
    kAnswer,   // the server answered, but not as the block needs: not its fault
    kAnomaly,  // '-', an acknowledgement out of place, a time-out, damage
};

}  // namespace

size_t CGDBServerProtocol::PipelineWindow() const {
    const size_t frame = static_cast<size_t>(std::max<int32_t>(RequestPacketSize(), RSP_MIN_PACKET_SIZE));
    const size_t fits = std::max<size_t>(kInFlightBytes / frame, 1);
    return std::min({kMaxWindow, pipelineWindowCap, fits});
}

size_t CGDBServerProtocol::Pipeline(const std::vector<std::string>& requests, PipelineCheck check, void* context) {
    if (!PipelineOpen() || requests.size() < 2) return 0;
    const size_t window = PipelineWindow();
    if (window < 2) return 0;
    for (const std::string& request : requests)
        if (serverPacketSize > 0 && request.size() + kFrameOverhead > static_cast<size_t>(serverPacketSize))
            return 0;  // the one-at-a-time path refuses it, with its message
    PrepareLink();

    size_t sent = 0;      // requests queued for the server (held or written)
    size_t acked = 0;     // '+' received
    size_t answered = 0;  // replies received and accepted
    // Until a transfer has shown that the server takes requests while it
    // still owes acknowledgements, the window opens gradually: a server
    // that reads the next request's bytes as the acknowledgement it waits
    // for then shows it after a request or two, not after a window.
    auto openWindow = [&] {
        const size_t limit = pipelineProven ? window : std::min(window, answered + 1);
        // A server that runs ahead of its acknowledgements is sent requests
        // in batches, one send for them and the acknowledgements owed: half
        // a window of small requests (reads), or a few large ones (writes),
        // whose processing takes the server longer than a send here.
        if (serverOutrunsAcks && pipelineProven && sent < requests.size() && sent - answered > window / 2) {
            size_t room = 0;
            for (size_t next = sent; next < requests.size() && next - answered < limit; ++next)
                room += requests[next].size() + kFrameOverhead;
            if (room < kRefillBytes) return;
        }
        while (sent < requests.size() && sent - answered < limit) {
            // Queued behind the held acknowledgement: both go out in the
            // send that precedes the next wait.
            const std::string frame = Frame(requests[sent].data(), static_cast<int>(requests[sent].size()));
            heldOutput += frame;
            ++sent;
        }
    };
    openWindow();

    PipelineStop stop = PipelineStop::kNone;
    bool frameTaken = false;  // the frame that stopped the pipeline was read
    uint64_t deadline = After(replyTimeoutMs);
    uint32_t lastAckHeldAt = 0;  // heldWrites when the last reply's '+' was held
    while (answered < requests.size()) {
        holdAcksWhileStreaming = serverOutrunsAcks;
        const int c = ReadCharUntil(deadline);
        if (c == '+' && acked == answered && acked < sent) {
            ++acked;
            deadline = After(replyTimeoutMs);
            continue;
        }
        if (c != '$' || acked == answered) {
            stop = PipelineStop::kAnomaly;
            break;
        }
        // A reply while the acknowledgement of an earlier one has not even
        // been written: this server does not wait for them.
        if (answered > 0 && heldWrites == lastAckHeldAt) serverOutrunsAcks = true;
        ClearPacket();
        frameTaken = true;
        if (ReadFrame(After(replyTimeoutMs), nullptr, true) < 0) {
            stop = PipelineStop::kAnomaly;
            break;
        }
        HoldAck();
        lastAckHeldAt = heldWrites;
        if (!check(context, answered, Classified(FrameStatus::kFrame))) {
            stop = PipelineStop::kAnswer;
            break;
        }
        frameTaken = false;
        ++answered;
        deadline = After(replyTimeoutMs);
        openWindow();
    }
    holdAcksWhileStreaming = false;
    ClearPacket();
    if (stop == PipelineStop::kNone) {
        if (answered >= 3) pipelineProven = true;
        return answered;
    }
    if (stop == PipelineStop::kAnomaly) pipelineRefused = true;
    // Requests still held are written with the drain's first wait and are
    // drained with the others.
    DrainPipeline(sent - answered - (frameTaken ? 1 : 0));
    // After an anomaly the stream holds more than the replies owed: a
    // server that takes the next request's bytes for the acknowledgement
    // it waits for sends its reply again for each of them. The next
    // request first drains until the link is quiet.
    if (stop == PipelineStop::kAnomaly) resyncNeeded = true;
    return answered;
}

void CGDBServerProtocol::DrainPipeline(size_t frames) {
    // The replies of the requests still in flight, each acknowledged so that
    // the server does not repeat it; bounded like the resynchronisation. If
    // fewer come than were owed (a request the server refused with '-', or
    // a reply lost), the next exchange drains again before its request.
    const uint64_t limit = After(RSP_RESYNC_LIMIT_MS);
    size_t drained = 0;
    bool inStep = true;
    while (drained < frames) {
        const uint64_t now = plat::MonotonicMs();
        if (now >= limit) {
            inStep = false;
            break;
        }
        const int c = ReadCharUntil(std::min(now + RSP_RESYNC_QUIET_MS, limit));
        if (c < 0) {
            inStep = false;
            break;
        }
        if (c != '$') continue;
        if (ReadFrame(std::min(After(replyTimeoutMs), limit), nullptr, true) >= 0) {
            HoldAck();
            ++drained;
        } else {
            inStep = false;
        }
    }
    ClearPacket();
    if (!inStep) resyncNeeded = true;
}
