// PacketChannel: the packet layer of the protocol client. Frames go out
// with their checksum through one writer; frames come in with run-length
// expansion and checksum check; acknowledgements are sent and awaited; and
// every frame that arrives is attributed to the request it answers, or
// dropped.
//
// Attribution. Every transmission of a request is owed, by a server that
// reads its input in order, one acknowledgement ('+', or '-' for a frame it
// received damaged) and, after a '+', one reply frame, in the order of the
// transmissions; console output ("O" packets) and, during a run, File-I/O
// requests come before the reply and do not end it. The channel keeps the
// transmissions in flight in that order, so that:
//   - a frame that arrives while no acknowledged transmission waits for its
//     reply is stale (a copy, or a reply to a request given up on) and is
//     dropped: in acknowledgement mode a server sends '+' for a request
//     before its reply, so a frame before the current request's '+' never
//     answers it;
//   - a reply that comes after its request was given up on (a time-out) is
//     recognised as that request's when it comes, and dropped;
//   - a server that acknowledges several requests before it answers them
//     ("+++" ahead of the replies) is followed exactly.
// A time-out is never answered with '-' (a server that reads the '-' after
// sending its late reply would send a copy); '-' asks only for a frame
// that arrived damaged.
//
// Fencing. When the accounting cannot be closed (a reply still owed after
// a time-out, or any time-out without acknowledgements to order the
// replies), the next exchange is fenced before its request is sent: in
// acknowledgement mode the replies still owed are awaited first (each
// within T, 3T overall); replies still owed after that are let go when
// they are known to arrive before the next request's '+' (acknowledged
// requests to a server that replies in order). Otherwise (a request never
// acknowledged, a run's stop reply, a server that acknowledges ahead of its
// replies, no acknowledgements at all) the status query "?" is sent and
// everything up to its reply, recognisable as a stop reply, is dropped.
//
// The writer. Every byte to the server goes through Send / Hold /
// SendInterrupt, under one lock: requests and acknowledgements of the
// operation's thread and the interrupt byte of a halt from another thread
// keep their order on the wire, and bytes held for the next send
// (acknowledgements, the requests of a pipeline window) always go out
// before anything written after them, and before any wait for the server.
//
// Bounds, with T the reply time-out: an acknowledgement is awaited for 4T
// (on a link that may lose bytes: four transmissions, T each); a reply for
// 3T after it; a fence for 3T and 2T more. No stream of stray bytes moves
// a deadline.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "rsp/exchange.h"
#include "rsp/link.h"
#include "rsp/reply.h"

// Transmissions of one request before the client gives up on its
// acknowledgement.
constexpr int RSP_TRANSMISSIONS_PER_PACKET = 4;

// Bounds that hold whatever a server sends. The receive buffer holds at
// least RSP_MIN_PACKET_SIZE bytes, and an announced size above
// RSP_MAX_PACKET_SIZE is lowered to it. One received frame holds at most
// RSP_MAX_FRAME_LENGTH data bytes after run-length expansion (room for a
// reply that fills a request of the largest packet size, twice over), so
// the packet buffer never grows past RSP_MAX_FRAME_LENGTH + 1 bytes.
constexpr int32_t RSP_MIN_PACKET_SIZE = 64;
constexpr int32_t RSP_MAX_PACKET_SIZE = 0x10000;
constexpr int32_t RSP_MAX_FRAME_LENGTH = 2 * RSP_MAX_PACKET_SIZE;
constexpr int RSP_DEFAULT_REPLY_TIMEOUT_MS = 1000;
constexpr int RSP_REPLY_WAIT_T = 3;

// What a request's reply is.
enum class ReplyShape {
    kNone,   // no reply ("k"; a File-I/O reply, after which the run goes on)
    kReply,  // one reply, perhaps after console output
    kStop,   // a stop reply, perhaps after console output and File-I/O requests
};

// What the channel has seen of the server, for tests and diagnostics.
struct ChannelStats {
    uint64_t staleFrames = 0;     // frames dropped as answering no request waited for
    uint64_t lateReplies = 0;     // of them, replies to requests given up on
    uint64_t fences = 0;          // status queries sent to get back in step
    uint64_t owedAwaited = 0;     // fences closed by awaiting the replies owed
    uint64_t damagedFrames = 0;
};

class PacketChannel {
public:
    PacketChannel();
    ~PacketChannel();
    PacketChannel(const PacketChannel&) = delete;
    PacketChannel& operator=(const PacketChannel&) = delete;

    // ---- the connection
    // Set before any other call, and not while a call is running.
    void SetLink(std::unique_ptr<RspLink> link);
    RspLink* link() const { return link_.get(); }
    // A new connection: nothing in flight, acknowledgements on.
    void Restart();
    bool MayPipeline() const { return link_ && link_->MayPipeline(); }
    void ExpectManyReplies(bool many) {
        if (link_) link_->ExpectManyReplies(many);
    }

    int ReplyTimeoutMs() const { return replyTimeoutMs_; }
    // How long a reply is awaited after its request's '+' (3T), and after
    // the reply before it in a pipeline or a drain.
    int ReplyWaitMs() const { return RSP_REPLY_WAIT_T * replyTimeoutMs_; }
    // T, for tests and slow links (at least 1 ms).
    void SetReplyTimeout(int ms) { replyTimeoutMs_ = ms < 1 ? 1 : ms; }

    // ---- the packet buffer: every frame received lands here, NUL-terminated
    const char* packet() const { return packetBuffer_.data(); }
    int packetLength() const { return lastLength_; }
    int32_t PacketSize() const { return packetSize_; }
    size_t BufferCapacity() const { return packetBuffer_.size(); }
    // A packet size and a buffer of that size (clamped to the bounds).
    void SetPacketSize(int32_t size);
    // The same without the bounds, as a grown buffer would be (tests).
    void SetPacketBuffer(int32_t size);
    // The server's "PacketSize", 0 when none was announced.
    int32_t ServerPacketSize() const { return serverPacketSize_; }
    void SetServerPacketSize(int32_t size) { serverPacketSize_ = size; }
    void ClearPacket();

    // ---- acknowledgement mode
    bool NoAckMode() const { return noAck_; }
    // Asks the server to stop acknowledging ("QStartNoAckMode"); true when
    // it agreed and both sides now send no acknowledgements.
    bool StartNoAckMode();

    // ---- requests
    // Sends the request and receives its reply. The outcome's reply text
    // lives in the packet buffer until the next frame arrives.
    ExchangeOutcome Exchange(const std::string& request, const RequestPolicy& policy = RequestPolicy());
    // The same, but its first packet whatever it is: console output before
    // the reply comes back as it is (a monitor command shows it).
    ExchangeOutcome ExchangeFirstPacket(const std::string& request, const RequestPolicy& policy = RequestPolicy());
    // The first half, for requests whose reply is awaited later (a resume:
    // shape kStop) or never (kNone): sent and acknowledged.
    SendStatus SendRequest(const std::string& request, ReplyShape shape,
                           const RequestPolicy& policy = RequestPolicy());
    // The next packet for the request sent last: its reply, or console
    // output or a File-I/O request before it. forever: the first byte is
    // awaited without limit (a running target; a cancel ends the wait).
    ExchangeOutcome AwaitReply(bool forever = false);
    // The request sent last gets no more packets awaited: its reply, if it
    // comes, is dropped (a monitor command whose output never ends).
    void GiveUpRequest();
    // The answer to a File-I/O request of the current run, which the run
    // gate writes (TransmitFollowUp) and whose acknowledgement is awaited
    // then: the run's packets are awaited again after it.
    bool TransmitFollowUp(const std::string& frame);
    enum class AckResult { kAcked, kRefused, kTimeout, kLost };
    AckResult AwaitFollowUpAck();
    // The request whose packets AwaitReply reads, and getting back to it
    // after exchanges of its own (those of a File-I/O request).
    uint32_t CurrentRequest() const;
    void ResumeAwaiting(uint32_t request);

    // Before a request of any kind: gets back in step when the accounting
    // cannot be closed (see Fencing); false (with a message) when the
    // server could not be brought back in step within the bound.
    bool PrepareRequest();
    // True when a fence is due before the next request.
    bool OutOfStep() const;
    // A reply did not fit its request (shape or size), or replies owed did
    // not come: the next request is fenced.
    void MarkOutOfStep() { suspect_ = true; }

    // ---- the request as separate steps, for the run gate of a resume
    // A new request becomes the current one: its packets are the ones
    // AwaitReply reads.
    void BeginRequest();
    // The request's frame, after PrepareRequest: false (with a message) when
    // it is larger than the server accepts.
    bool FitsServerPacket(const std::string& request) const;
    // Writes one transmission of the request (the first, or a repeat after
    // '-') and counts it in flight; false when the link would not take it.
    bool Transmit(const std::string& frame, ReplyShape shape);
    // The answer to the last transmission, within the ack wait of the
    // policy.
    AckResult AwaitAck(const RequestPolicy& policy);
    static std::string Frame(const char* data, int length);

    // ---- the writer: every byte to the server
    // Writes the held bytes and then these, in one send.
    bool Send(const char* data, int length);
    // Keeps the bytes for the next send (or the next wait for the server).
    void Hold(const std::string& bytes);
    // Writes what is held.
    bool Flush();
    // The interrupt byte, from any thread, after whatever is held.
    bool SendInterrupt();
    // The end of one operation of the interface: nothing stays held while
    // the host is idle (a server may wait for its acknowledgement).
    void FinishOperation() { Flush(); }

    // ---- the pieces of a pipelined transfer (rsp/pipeline.cpp)
    // What one frame or acknowledgement meant for the requests in flight.
    struct Event {
        enum Kind {
            kAcked,     // '+' for `request`; aheadOfReply: an earlier one still owes its reply
            kRefused,   // '-' for `request`: it will not be answered
            kReply,     // `request`'s reply is in the packet buffer
            kInterim,   // console output or a File-I/O request before `request`'s reply
                        // (in the packet buffer)
            kDamaged,   // `request`'s reply arrived damaged and will not come again
            kStale,     // a frame that answers nothing waited for (dropped)
            kTimeout,
            kLost,
            kResent,    // a damaged frame was refused with '-': it comes again
        };
        Kind kind = kTimeout;
        uint32_t request = 0;
        bool aheadOfReply = false;
    };
    // A new request number; the frames of a pipeline are held with
    // HoldTransmission and their events read with NextEvent.
    uint32_t NewRequest() { return ++lastRequest_; }
    void HoldTransmission(uint32_t request, const std::string& frame);
    Event NextEvent(uint64_t deadlineMs);
    // The outcome an event stands for: the reply in the packet buffer
    // classified, or the failure.
    ExchangeOutcome ExchangeOf(const Event& event);
    // Requests given up on: their replies are dropped when they come.
    void GiveUp(uint32_t request);
    // Awaits the replies still owed, each within the reply wait of the one
    // before, until the deadline: true when none is owed any more.
    bool AwaitOwed(uint64_t deadlineMs);
    // Transmissions in flight.
    size_t InFlight() const { return inFlight_.size(); }

    const ChannelStats& Stats() const { return stats_; }

private:
    struct Transmission {
        uint32_t request;
        ReplyShape shape;
        bool acked;      // '+' seen (always so without acknowledgements)
        bool suspended;  // a File-I/O request of the run waits for our answer
        int damaged;     // damaged copies of its reply so far
    };
    enum class TokenKind { kAck, kNak, kFrame, kDamaged, kTimeout, kLost };

    // A byte by the deadline; the held bytes are written before any wait.
    int ReadByte(uint64_t deadlineMs);
    // The next acknowledgement or frame (decoded into the packet buffer).
    // Stray bytes are skipped; a stream of them longer than any frame ends
    // the read as a time-out.
    TokenKind NextToken(uint64_t deadlineMs);
    // After the '$' of a frame: its length, or -1 (with a message for the
    // failures that have one).
    int ReadFrame(uint64_t deadlineMs);
    // What a token means for the transmissions in flight.
    Event Route(TokenKind token);
    // The transmission that the next reply frame belongs to, or null.
    Transmission* ReplyOwner();
    void Close(uint32_t request);
    bool Wanted(uint32_t request) const;
    void HoldAck() { Hold("+"); }
    // The fence request: "?" until its reply; false when it did not come.
    bool FenceWithStatusQuery();
    // Lets go of acknowledged replies still owed when their late arrival is
    // recognisable anyway; false when it is not.
    bool ForgetAnsweredInOrder();
    // Transmissions whose acknowledgement or reply is still owed, and
    // letting go of them (a run that waits for our answer to its File-I/O
    // request is not owed: it is the conversation going on).
    size_t Owed() const;
    void DropOwed();
    ExchangeOutcome AwaitReplyOf(uint32_t request, bool forever);

    std::unique_ptr<RspLink> link_;
    std::vector<char> packetBuffer_;
    int32_t packetSize_ = 128;
    int32_t serverPacketSize_ = 0;
    int lastLength_ = 0;
    int replyTimeoutMs_ = RSP_DEFAULT_REPLY_TIMEOUT_MS;
    bool noAck_ = false;

    std::deque<Transmission> inFlight_;
    uint32_t lastRequest_ = 0;
    // The request sent last, whose packets AwaitReply reads (0: none).
    uint32_t current_ = 0;
    // Requests whose replies are still waited for (current_, or the
    // requests of a pipeline window).
    std::vector<uint32_t> wanted_;
    // Set when something arrived that the accounting cannot explain, or a
    // time-out left the order of later replies open (no acknowledgements).
    bool suspect_ = false;
    // Seen to acknowledge a request while an earlier one still owed its
    // reply: the order of '+' and replies then proves nothing.
    bool acksAhead_ = false;
    bool closureReported_ = false;
    // A frame was cut off by a '$': the next token is the frame it starts.
    bool frameStartPending_ = false;
    ChannelStats stats_;

    // The writer's lock: the held bytes and every write to the link.
    plat::CriticalSection writeLock_;
    std::string held_;
};
