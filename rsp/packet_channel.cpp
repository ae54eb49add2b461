// The packet channel: framing, the writer, acknowledgements, attribution of
// every frame to its request, and fencing (see packet_channel.h for the
// rules and their bounds).
#include "rsp/packet_channel.h"

#include <algorithm>
#include <cstring>

#include "platform/output.h"
#include "rsp/encoding.h"
#include "rsp/frame_decoder.h"
#include "rsp/reply.h"

namespace {

// A reply that arrives damaged this many times is given up on.
constexpr int kDamagedTries = 3;
// Fencing: the status query's reply is awaited this many T.
constexpr int kFenceWaitT = 2;
constexpr uint8_t kInterruptByte = 0x03;

uint64_t After(int ms) { return plat::MonotonicMs() + static_cast<uint64_t>(ms); }

// A stop reply as "?" is answered: 'S' or 'T' and two hex digits, or 'W'
// or 'X' and a hex number (then perhaps ";process:..." ).
bool IsStopReplyShaped(const char* p) {
    if (p[0] == 'S' || p[0] == 'T') return HexDigitValue(p[1]) >= 0 && HexDigitValue(p[2]) >= 0;
    if (p[0] == 'W' || p[0] == 'X') return HexDigitValue(p[1]) >= 0;
    return false;
}

}  // namespace

PacketChannel::PacketChannel() { packetBuffer_.assign(static_cast<size_t>(packetSize_), '\0'); }

PacketChannel::~PacketChannel() = default;

void PacketChannel::SetLink(std::unique_ptr<RspLink> link) {
    {
        // What was held belongs to the old connection.
        plat::CriticalSectionLock lock(writeLock_);
        held_.clear();
    }
    link_ = std::move(link);
    Restart();
}

void PacketChannel::Restart() {
    // What this connection is owed (the last acknowledgement) still goes.
    Flush();
    inFlight_.clear();
    wanted_.clear();
    current_ = 0;
    suspect_ = false;
    noAck_ = false;
    acksAhead_ = false;
    closureReported_ = false;
    frameStartPending_ = false;
}

void PacketChannel::SetPacketSize(int32_t size) {
    packetSize_ = std::clamp(size, RSP_MIN_PACKET_SIZE, RSP_MAX_PACKET_SIZE);
    packetBuffer_.assign(static_cast<size_t>(packetSize_), '\0');
    lastLength_ = 0;
}

void PacketChannel::SetPacketBuffer(int32_t size) {
    packetSize_ = size < 1 ? 1 : size;
    packetBuffer_.assign(static_cast<size_t>(packetSize_), '\0');
    lastLength_ = 0;
}

void PacketChannel::ClearPacket() {
    if (packetBuffer_.empty()) packetBuffer_.assign(static_cast<size_t>(packetSize_ > 0 ? packetSize_ : 1), '\0');
    packetBuffer_[0] = '\0';
    lastLength_ = 0;
}

// ---------------------------------------------------------------- the writer

bool PacketChannel::Send(const char* data, int length) {
    plat::CriticalSectionLock lock(writeLock_);
    if (!link_) {
        held_.clear();
        return false;
    }
    if (held_.empty()) return link_->Write(data, length);
    // The held bytes first, in the same send: the order on the wire is that
    // of immediate writes, only the sends are fewer.
    held_.append(data, static_cast<size_t>(length));
    const bool written = link_->Write(held_.data(), static_cast<int>(held_.size()));
    held_.clear();
    return written;
}

void PacketChannel::Hold(const std::string& bytes) {
    plat::CriticalSectionLock lock(writeLock_);
    held_ += bytes;
}

bool PacketChannel::Flush() {
    plat::CriticalSectionLock lock(writeLock_);
    if (held_.empty()) return true;
    const bool written = link_ && link_->Write(held_.data(), static_cast<int>(held_.size()));
    held_.clear();
    return written;
}

bool PacketChannel::SendInterrupt() {
    const char interrupt = static_cast<char>(kInterruptByte);
    return Send(&interrupt, 1);
}

std::string PacketChannel::Frame(const char* data, int length) {
    std::string frame;
    frame.reserve(static_cast<size_t>(length) + 4);
    frame.push_back('$');
    frame.append(data, static_cast<size_t>(length));
    uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(data[i]));
    frame.push_back('#');
    frame += HexFixed(sum, 2);
    return frame;
}

// ---------------------------------------------------------------- receiving

int PacketChannel::ReadByte(uint64_t deadlineMs) {
    if (!link_) return RSP_READ_ERROR;
    for (;;) {
        const uint8_t* at = nullptr;
        if (link_->PeekReceived(&at) > 0) {
            const uint8_t byte = *at;
            link_->ConsumeReceived(1);
            return byte;
        }
        // Whatever the server may be waiting for goes out before we wait
        // for it.
        Flush();
        const int waited = link_->WaitForBytes(deadlineMs);
        if (waited == RSP_READ_ERROR) return RSP_READ_ERROR;
        if (waited == RSP_READ_TIMEOUT) {
            if (link_->PeekReceived(&at) > 0) continue;
            return RSP_READ_TIMEOUT;
        }
    }
}

int PacketChannel::ReadFrame(uint64_t deadlineMs) {
    FrameDecoder decoder(&packetBuffer_, &packetSize_, RSP_MAX_FRAME_LENGTH);
    while (decoder.status() == FrameDecoder::Status::kMore) {
        // The bytes at hand go in as a span; only a byte that has not
        // arrived yet is awaited on its own.
        const uint8_t* received = nullptr;
        const int available = link_ ? link_->PeekReceived(&received) : 0;
        if (available > 0) {
            link_->ConsumeReceived(decoder.FeedSpan(received, available));
            continue;
        }
        const int c = ReadByte(deadlineMs);
        if (c < 0)
            decoder.FeedNothing();
        else
            decoder.Feed(static_cast<uint8_t>(c));
    }
    if (decoder.status() == FrameDecoder::Status::kComplete) {
        lastLength_ = decoder.length();
        return decoder.length();
    }
    lastLength_ = 0;
    switch (decoder.failure()) {
    case FrameDecoder::Failure::kChecksumMissing:
        OutputMessage("Timeout in checksum, retrying");
        break;
    case FrameDecoder::Failure::kCountMissing:
        OutputMessage("ReadFrame : after * error");
        break;
    case FrameDecoder::Failure::kInvalidRunLength:
        OutputMessage("Invalid run length encoding");
        break;
    case FrameDecoder::Failure::kTooLong:
        OutputMessage("ReadFrame : packet too long");
        break;
    case FrameDecoder::Failure::kSecondStart:
        // The frame was cut off by the start of the next one, which is read
        // at once.
        frameStartPending_ = true;
        break;
    default:
        break;
    }
    return -1;
}

PacketChannel::TokenKind PacketChannel::NextToken(uint64_t deadlineMs) {
    for (int32_t stray = 0;;) {
        int c = '$';
        if (frameStartPending_)
            frameStartPending_ = false;
        else
            c = ReadByte(deadlineMs);
        if (c == RSP_READ_ERROR) return TokenKind::kLost;
        if (c == RSP_READ_TIMEOUT) return TokenKind::kTimeout;
        if (c == '$') {
            ClearPacket();
            return ReadFrame(After(replyTimeoutMs_)) >= 0 ? TokenKind::kFrame : TokenKind::kDamaged;
        }
        if (!noAck_ && c == '+') return TokenKind::kAck;
        if (!noAck_ && c == '-') return TokenKind::kNak;
        // Stray bytes never move a deadline, and a stream of them longer
        // than any frame is no server talking: it ends the wait.
        if (++stray > RSP_MAX_FRAME_LENGTH) {
            suspect_ = true;
            return TokenKind::kTimeout;
        }
    }
}

// ---------------------------------------------------------------- attribution

PacketChannel::Transmission* PacketChannel::ReplyOwner() {
    for (Transmission& t : inFlight_)
        if (t.acked && t.shape != ReplyShape::kNone && !t.suspended) return &t;
    return nullptr;
}

void PacketChannel::Close(uint32_t request) {
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it)
        if (it->request == request && it->acked) {
            inFlight_.erase(it);
            return;
        }
}

bool PacketChannel::Wanted(uint32_t request) const {
    return std::find(wanted_.begin(), wanted_.end(), request) != wanted_.end();
}

PacketChannel::Event PacketChannel::Route(TokenKind token) {
    Event event;
    switch (token) {
    case TokenKind::kTimeout:
        event.kind = Event::kTimeout;
        return event;
    case TokenKind::kLost:
        event.kind = Event::kLost;
        if (!closureReported_) {
            closureReported_ = true;
            OutputMessage("The connection to the GDB server is lost: close the session and open it again");
        }
        return event;
    case TokenKind::kAck:
    case TokenKind::kNak: {
        auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [](const Transmission& t) { return !t.acked; });
        if (it == inFlight_.end()) {
            event.kind = Event::kStale;  // an acknowledgement of nothing in flight
            return event;
        }
        event.request = it->request;
        if (token == TokenKind::kNak) {
            inFlight_.erase(it);
            event.kind = Event::kRefused;
            return event;
        }
        it->acked = true;
        event.kind = Event::kAcked;
        for (auto earlier = inFlight_.begin(); earlier != it; ++earlier)
            if (earlier->shape == ReplyShape::kReply) event.aheadOfReply = true;
        if (event.aheadOfReply) acksAhead_ = true;
        if (it->shape == ReplyShape::kNone) inFlight_.erase(it);
        return event;
    }
    case TokenKind::kFrame:
    case TokenKind::kDamaged:
        break;
    }

    Transmission* owner = ReplyOwner();
    if (token == TokenKind::kDamaged) {
        ++stats_.damagedFrames;
        if (noAck_ || !owner) {
            // Without acknowledgements nothing comes again; with them, a
            // damaged frame that answers nothing is accepted so that the
            // server stops sending it.
            if (!noAck_) Send("+", 1);
            if (!owner) {
                event.kind = Event::kStale;
                ++stats_.staleFrames;
                return event;
            }
            event.request = owner->request;
            Close(owner->request);
            event.kind = Wanted(event.request) ? Event::kDamaged : Event::kStale;
            return event;
        }
        // A '-' makes the server send its last packet again: that is this
        // reply only while nothing was asked after it. With later requests in
        // flight the copy could be a later reply, so the damaged one is
        // given up on at once.
        const bool alone = &inFlight_.back() == owner;
        if (++owner->damaged >= kDamagedTries || !alone) {
            // Given up without making the server repeat it for ever.
            Send("+", 1);
            event.request = owner->request;
            Close(owner->request);
            event.kind = Wanted(event.request) ? Event::kDamaged : Event::kStale;
            return event;
        }
        Send("-", 1);
        event.kind = Event::kResent;
        return event;
    }

    if (!noAck_) HoldAck();
    if (!owner) {
        ++stats_.staleFrames;
        event.kind = Event::kStale;
        return event;
    }
    event.request = owner->request;
    const bool wanted = Wanted(owner->request);
    // Before the reply, not the reply: console output, and for a run
    // anything but a stop reply (File-I/O requests, errors the run goes on
    // after). A File-I/O request holds the target until it is answered:
    // nothing more comes for the run until then.
    const bool interim = owner->shape == ReplyShape::kStop ? !IsStopReplyShaped(packet())
                                                           : IsConsoleOutputReply(packet());
    if (interim) {
        if (owner->shape == ReplyShape::kStop && packet()[0] == 'F') owner->suspended = true;
        if (!wanted) ++stats_.staleFrames;
        event.kind = wanted ? Event::kInterim : Event::kStale;
        return event;
    }
    Close(owner->request);
    if (!wanted) {
        ++stats_.staleFrames;
        ++stats_.lateReplies;
        event.kind = Event::kStale;
        return event;
    }
    event.kind = Event::kReply;
    return event;
}

PacketChannel::Event PacketChannel::NextEvent(uint64_t deadlineMs) {
    for (;;) {
        const Event event = Route(NextToken(deadlineMs));
        if (event.kind != Event::kResent) return event;
    }
}

void PacketChannel::GiveUp(uint32_t request) {
    wanted_.erase(std::remove(wanted_.begin(), wanted_.end(), request), wanted_.end());
    // A request whose acknowledgement never came may still be taken by the
    // server, or may have been lost on the way: either way, until the
    // books close, later replies are not believed without a fence.
    if (current_ == request) current_ = 0;
}

void PacketChannel::GiveUpRequest() {
    if (current_) GiveUp(current_);
}

bool PacketChannel::OutOfStep() const { return suspect_ || Owed() > 0; }

size_t PacketChannel::Owed() const {
    // A run whose File-I/O request is being served is no debt: it is the
    // conversation the request's own exchanges are part of.
    size_t owed = 0;
    for (const Transmission& t : inFlight_)
        if (!t.suspended) ++owed;
    return owed;
}

void PacketChannel::DropOwed() {
    inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                   [](const Transmission& t) { return !t.suspended; }),
                    inFlight_.end());
}

// ---------------------------------------------------------------- fencing

bool PacketChannel::AwaitOwed(uint64_t deadlineMs) {
    while (Owed() > 0) {
        const uint64_t now = plat::MonotonicMs();
        if (now >= deadlineMs) return false;
        const Event event = NextEvent(std::min(deadlineMs, now + static_cast<uint64_t>(ReplyWaitMs())));
        if (event.kind == Event::kTimeout || event.kind == Event::kLost) return false;
    }
    return true;
}

bool PacketChannel::FenceWithStatusQuery() {
    ++stats_.fences;
    // Stop replies that abandoned resumes and unanswered fences may still
    // send come before ours.
    int skip = 0;
    for (const Transmission& t : inFlight_)
        if (t.shape == ReplyShape::kStop && !t.suspended) ++skip;
    // A server still working through the requests in flight answers the
    // status query after them: the wait goes on while their replies come,
    // each within the reply wait, for as many as were owed.
    const size_t owed = Owed();
    DropOwed();
    const uint32_t live = current_;
    wanted_.clear();
    const std::string frame = Frame("?", 1);
    bool answered = false;
    if (Send(frame.data(), static_cast<int>(frame.size()))) {
        const uint64_t limit = After(kFenceWaitT * replyTimeoutMs_ + static_cast<int>(owed) * ReplyWaitMs());
        uint64_t deadline = std::min(limit, After(kFenceWaitT * replyTimeoutMs_));
        for (;;) {
            const TokenKind token = NextToken(deadline);
            if (token == TokenKind::kFrame) deadline = std::min(limit, After(ReplyWaitMs()));
            if (token == TokenKind::kTimeout || token == TokenKind::kLost) break;
            if (token == TokenKind::kDamaged && !noAck_) Send("-", 1);
            if (token != TokenKind::kFrame) continue;
            if (!noAck_) HoldAck();
            if (!IsStopReplyShaped(packet())) {
                ++stats_.staleFrames;
                continue;
            }
            if (skip > 0) {
                --skip;
                ++stats_.staleFrames;
                continue;
            }
            answered = true;
            break;
        }
    }
    ClearPacket();
    ResumeAwaiting(live);
    if (answered) {
        suspect_ = false;
        return true;
    }
    // The stop replies still owed, this fence's among them, are skipped by
    // the next fence.
    for (int i = 0; i <= skip; ++i) inFlight_.push_back(Transmission{0, ReplyShape::kStop, true, false, 0});
    suspect_ = true;
    OutputMessage("The GDB server does not answer the status query \"?\": check that the target is halted and the "
                  "server still runs, or close the session and open it again");
    return false;
}

bool PacketChannel::ForgetAnsweredInOrder() {
    // A server that sends '+' for a request before its reply, and reads the
    // next request only after replying (every server not seen to
    // acknowledge ahead of its replies), sends a late reply before the '+'
    // of the next request, where it is recognised as stale. That holds for
    // acknowledged requests only, and never for a run, whose stop reply
    // comes when the target stops.
    if (acksAhead_) return false;
    for (const Transmission& t : inFlight_)
        if (!t.suspended && (!t.acked || t.shape == ReplyShape::kStop)) return false;
    DropOwed();
    return true;
}

bool PacketChannel::PrepareRequest() {
    // Without acknowledgements a frame that is here before anything was
    // asked is proof of a reply too many: it and whatever else is owed go
    // behind a fence. (With them, the order of the next '+' sorts it out.)
    const uint8_t* at = nullptr;
    if (noAck_ && link_ && link_->PeekArrived(&at) > 0 && Owed() == 0) suspect_ = true;
    if (!OutOfStep()) return true;
    if (!link_) return false;
    // With acknowledgements to order the replies, the books close when every
    // reply owed has come, or when those still owed are known to come before
    // the next request's '+'; without them, or when something arrived that
    // they cannot explain, only the fence's recognisable reply separates old
    // replies from new ones.
    if (!noAck_ && !suspect_) {
        if (AwaitOwed(After(ReplyWaitMs()))) {
            ++stats_.owedAwaited;
            return true;
        }
        if (ForgetAnsweredInOrder()) return true;
    }
    return FenceWithStatusQuery();
}

// ---------------------------------------------------------------- requests

bool PacketChannel::FitsServerPacket(const std::string& request) const {
    if (serverPacketSize_ > 0 && request.size() + 4 > static_cast<size_t>(serverPacketSize_)) {
        OutputMessage("Request larger than the server's packet size, not sent");
        return false;
    }
    return true;
}

void PacketChannel::BeginRequest() {
    current_ = NewRequest();
    wanted_.assign(1, current_);
}

bool PacketChannel::Transmit(const std::string& frame, ReplyShape shape) {
    inFlight_.push_back(Transmission{current_, shape, noAck_, false, 0});
    if (!Send(frame.data(), static_cast<int>(frame.size()))) {
        inFlight_.pop_back();
        OutputMessage("putpkt write failed!!");
        return false;
    }
    // Without acknowledgements a request that gets no reply is done once
    // written.
    if (noAck_ && shape == ReplyShape::kNone) inFlight_.pop_back();
    return true;
}

void PacketChannel::HoldTransmission(uint32_t request, const std::string& frame) {
    inFlight_.push_back(Transmission{request, ReplyShape::kReply, noAck_, false, 0});
    wanted_.push_back(request);
    Hold(frame);
}

PacketChannel::AckResult PacketChannel::AwaitAck(const RequestPolicy& policy) {
    if (noAck_) return AckResult::kAcked;
    // On a link that neither loses nor damages bytes a request is never sent
    // again after a time-out: the server has it, and would answer twice.
    const bool reliable = MayPipeline();
    const int waitT = policy.patientAck && reliable ? RSP_TRANSMISSIONS_PER_PACKET : 1;
    const uint64_t deadline = After(waitT * replyTimeoutMs_);
    for (;;) {
        const Event event = NextEvent(deadline);
        switch (event.kind) {
        case Event::kAcked:
            if (event.request == current_) return AckResult::kAcked;
            break;
        case Event::kRefused:
            if (event.request == current_) return AckResult::kRefused;
            break;
        case Event::kTimeout:
            return AckResult::kTimeout;
        case Event::kLost:
            return AckResult::kLost;
        default:
            break;  // replies owed by earlier requests, stale frames
        }
    }
}

SendStatus PacketChannel::SendRequest(const std::string& request, ReplyShape shape, const RequestPolicy& policy) {
    if (!PrepareRequest()) return SendStatus::kNotSent;
    if (!FitsServerPacket(request)) return SendStatus::kNotSent;
    ClearPacket();
    BeginRequest();
    const std::string frame = Frame(request.data(), static_cast<int>(request.size()));
    const bool reliable = MayPipeline();
    for (int transmission = 1; transmission <= RSP_TRANSMISSIONS_PER_PACKET; ++transmission) {
        if (!Transmit(frame, shape)) return SendStatus::kLost;
        switch (AwaitAck(policy)) {
        case AckResult::kAcked:
            return SendStatus::kAcknowledged;
        case AckResult::kLost:
            return SendStatus::kLost;
        case AckResult::kTimeout:
            if (reliable || !policy.patientAck) return SendStatus::kNoAck;
            break;
        case AckResult::kRefused:
            break;
        }
    }
    return SendStatus::kNoAck;
}

ExchangeOutcome PacketChannel::ExchangeOf(const Event& event) {
    ExchangeOutcome outcome;
    switch (event.kind) {
    case Event::kTimeout:
        outcome.status = ExchangeStatus::kTimeout;
        return outcome;
    case Event::kDamaged:
        outcome.status = ExchangeStatus::kDamaged;
        return outcome;
    case Event::kLost:
        outcome.status = ExchangeStatus::kLost;
        return outcome;
    default:
        break;
    }
    outcome.reply = packet();
    outcome.length = lastLength_;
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

ExchangeOutcome PacketChannel::AwaitReplyOf(uint32_t request, bool forever) {
    const uint64_t deadline = forever ? RSP_NO_DEADLINE : After(ReplyWaitMs());
    for (;;) {
        const Event event = NextEvent(deadline);
        switch (event.kind) {
        case Event::kReply:
        case Event::kInterim:
        case Event::kDamaged:
            if (event.request != request) break;
            if (event.kind == Event::kDamaged) GiveUp(request);
            return ExchangeOf(event);
        case Event::kTimeout:
        case Event::kLost:
            // Given up on: a reply that comes later is recognised as this
            // request's and dropped.
            GiveUp(request);
            ClearPacket();
            return ExchangeOf(event);
        default:
            break;
        }
    }
}

ExchangeOutcome PacketChannel::AwaitReply(bool forever) {
    if (!current_) {
        ExchangeOutcome outcome;
        outcome.status = ExchangeStatus::kNotSent;
        return outcome;
    }
    return AwaitReplyOf(current_, forever);
}

ExchangeOutcome PacketChannel::Exchange(const std::string& request, const RequestPolicy& policy) {
    // Console output the server sends before the reply of an ordinary
    // request is not the reply.
    ExchangeOutcome outcome = ExchangeFirstPacket(request, policy);
    while (outcome.replied() && IsConsoleOutputReply(outcome.reply)) outcome = AwaitReply();
    return outcome;
}

ExchangeOutcome PacketChannel::ExchangeFirstPacket(const std::string& request, const RequestPolicy& policy) {
    ExchangeOutcome outcome;
    switch (SendRequest(request, ReplyShape::kReply, policy)) {
    case SendStatus::kNotSent:
        outcome.status = ExchangeStatus::kNotSent;
        return outcome;
    case SendStatus::kLost:
        ClearPacket();
        outcome.status = ExchangeStatus::kLost;
        return outcome;
    case SendStatus::kNoAck:
        GiveUpRequest();
        ClearPacket();
        outcome.status = ExchangeStatus::kNoAck;
        return outcome;
    case SendStatus::kAcknowledged:
        break;
    }
    return AwaitReply();
}

bool PacketChannel::TransmitFollowUp(const std::string& frame) {
    // The run's transmission goes on once the server has our answer; the
    // answer is no request of its own, and the run's packets are the ones
    // awaited after it.
    for (Transmission& t : inFlight_)
        if (t.request == current_) t.suspended = false;
    inFlight_.push_back(Transmission{current_, ReplyShape::kNone, noAck_, false, 0});
    if (!Send(frame.data(), static_cast<int>(frame.size()))) {
        inFlight_.pop_back();
        OutputMessage("putpkt write failed!!");
        return false;
    }
    if (noAck_) inFlight_.pop_back();
    return true;
}

PacketChannel::AckResult PacketChannel::AwaitFollowUpAck() {
    if (noAck_) return AckResult::kAcked;
    const uint64_t deadline = After(RSP_TRANSMISSIONS_PER_PACKET * replyTimeoutMs_);
    for (;;) {
        const Event event = NextEvent(deadline);
        if (event.kind == Event::kAcked && event.request == current_) return AckResult::kAcked;
        if (event.kind == Event::kRefused && event.request == current_) return AckResult::kRefused;
        if (event.kind == Event::kTimeout) return AckResult::kTimeout;
        if (event.kind == Event::kLost) return AckResult::kLost;
        // A packet of the run itself cannot come before the server has our
        // answer; anything else is stale.
    }
}

uint32_t PacketChannel::CurrentRequest() const { return current_; }

void PacketChannel::ResumeAwaiting(uint32_t request) {
    current_ = request;
    wanted_.assign(1, request);
}

bool PacketChannel::StartNoAckMode() {
    if (noAck_) return true;
    const ExchangeOutcome outcome = Exchange("QStartNoAckMode");
    if (!outcome.replied() || std::strcmp(outcome.reply, "OK") != 0) return false;
    // The acknowledgement of the "OK" is the last one either side sends.
    Flush();
    noAck_ = true;
    return true;
}
