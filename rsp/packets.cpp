// Packet framing: frames out with their checksum, frames in with run-length
// expansion, checksum check and acknowledgement. Every wait has a deadline
// for the whole packet: bytes that trickle in never move it.
#include <algorithm>
#include <string>

#include "platform/output.h"
#include "platform/sync.h"
#include "rsp/encoding.h"
#include "rsp/frame_decoder.h"
#include "rsp/gdb_protocol.h"

namespace {

constexpr int kTriesPerGetpkt = 3;

uint64_t After(int ms) { return plat::MonotonicMs() + static_cast<uint64_t>(ms); }

}  // namespace

std::string CGDBServerProtocol::Frame(const char* data, int length) {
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

int CGDBServerProtocol::ReadCharUntil(uint64_t deadlineMs) {
    if (!link_) return RSP_READ_ERROR;
    // Most bytes of a reply are already at hand: no clock, no wait.
    const uint8_t* received = nullptr;
    if (link_->PeekReceived(&received) > 0) {
        const uint8_t byte = received[0];
        link_->ConsumeReceived(1);
        return byte;
    }
    // Whatever the server may be waiting for goes out before we wait for it;
    // only a stream of replies that needs no acknowledgement to go on may
    // keep them a little longer (see Pipeline).
    if (!(holdAcksWhileStreaming && HoldsOnlyAcks() && link_->BytesSoon())) FlushHeldOutput();
    return link_->Read(deadlineMs);
}

int CGDBServerProtocol::ReadChar(int timeoutMs) {
    return ReadCharUntil(timeoutMs < 0 ? RSP_NO_DEADLINE : After(timeoutMs));
}

void CGDBServerProtocol::WriteByte(uint8_t byte) {
    const char c = static_cast<char>(byte);
    WriteOut(&c, 1);
}

bool CGDBServerProtocol::WriteOut(const char* data, int length) {
    if (!link_) {
        heldOutput.clear();
        return false;
    }
    if (heldOutput.empty()) return link_->Write(data, length);
    // The held bytes first, in the same send: the order on the wire is
    // that of an immediate write, only the sends are fewer.
    heldOutput.append(data, static_cast<size_t>(length));
    const bool written = link_->Write(heldOutput.data(), static_cast<int>(heldOutput.size()));
    heldOutput.clear();
    ++heldWrites;
    return written;
}

bool CGDBServerProtocol::FlushHeldOutput() {
    if (heldOutput.empty()) return true;
    if (!link_) {
        heldOutput.clear();
        return false;
    }
    const bool written = link_->Write(heldOutput.data(), static_cast<int>(heldOutput.size()));
    heldOutput.clear();
    ++heldWrites;
    return written;
}

void CGDBServerProtocol::FinishOperation() {
    if (!heldOutput.empty() && link_ && HoldsOnlyAcks() &&
        link_->WriteSoon(heldOutput.data(), static_cast<int>(heldOutput.size()))) {
        heldOutput.clear();
        ++heldWrites;
        return;
    }
    FlushHeldOutput();
}

void CGDBServerProtocol::ClearPacket() {
    if (packetBuffer.empty()) packetBuffer.assign(static_cast<size_t>(packetSize > 0 ? packetSize : 1), '\0');
    packetBuffer[0] = '\0';
    lastLength = 0;
}

int CGDBServerProtocol::putpkt(const char* data, int length) {
    if (!data || length < 0) length = 0;
    const SendStatus sent = SendFrame(data, length, RequestPolicy());
    return sent == SendStatus::kAcknowledged || sent == SendStatus::kReplyArrived ? 1 : 0;
}

bool CGDBServerProtocol::WriteFrame(const std::string& frame) {
    if (WriteOut(frame.data(), static_cast<int>(frame.size()))) return true;
    OutputMessage("putpkt write failed!!");
    return false;
}

CGDBServerProtocol::AckStatus CGDBServerProtocol::AwaitAck() {
    // The acknowledgement must come within the time-out of this
    // transmission, whatever else arrives meanwhile. A stream of stray
    // bytes (damaged frames included) longer than any frame counts as a
    // time-out as well.
    const uint64_t deadline = After(replyTimeoutMs);
    for (int32_t stray = 0;; ++stray) {
        const int c = stray > RSP_MAX_FRAME_LENGTH ? RSP_READ_TIMEOUT : ReadCharUntil(deadline);
        if (c == '+') return AckStatus::kAcked;
        if (c == '-') return AckStatus::kRefused;
        if (c == RSP_READ_ERROR) return AckStatus::kLost;
        if (c == RSP_READ_TIMEOUT) {
            resyncNeeded = true;
            return AckStatus::kTimeout;
        }
        if (c == '$') {
            // A frame instead of the acknowledgement: the reply, its
            // request's '+' lost or never sent. Stale frames of earlier
            // requests were drained after the time-out that left them.
            int32_t stored = 0;
            if (ReadFrame(After(replyTimeoutMs), &stored) >= 0) {
                HoldAck();
                return AckStatus::kReplyArrived;
            }
            stray += stored;
            WriteByte('-');
        }
    }
}

SendStatus CGDBServerProtocol::SendFrame(const char* data, int length, const RequestPolicy& policy) {
    const std::string frame = Frame(data, length);
    for (int transmission = 1; transmission <= RSP_TRANSMISSIONS_PER_PACKET; ++transmission) {
        if (!WriteFrame(frame)) return SendStatus::kLost;
        switch (AwaitAck()) {
        case AckStatus::kAcked:
            return SendStatus::kAcknowledged;
        case AckStatus::kReplyArrived:
            return SendStatus::kReplyArrived;
        case AckStatus::kLost:
            return SendStatus::kLost;
        case AckStatus::kTimeout:
            if (!policy.repeatAfterTimeout) return SendStatus::kNoAck;
            break;
        case AckStatus::kRefused:
            break;
        }
    }
    return SendStatus::kNoAck;
}

int CGDBServerProtocol::ReadFrame(uint64_t deadlineMs, int32_t* stored, bool quiet) {
    FrameDecoder decoder(&packetBuffer, &packetSize, RSP_MAX_FRAME_LENGTH);
    while (decoder.status() == FrameDecoder::Status::kMore) {
        // The bytes at hand go in as a span; only a byte that has not
        // arrived yet is awaited on its own.
        const uint8_t* received = nullptr;
        const int available = link_ ? link_->PeekReceived(&received) : 0;
        if (available > 0) {
            link_->ConsumeReceived(decoder.FeedSpan(received, available));
            continue;
        }
        int c = ReadCharUntil(deadlineMs);
        if (c < 0)
            decoder.FeedNothing();
        else
            decoder.Feed(static_cast<uint8_t>(c));
    }
    if (decoder.status() == FrameDecoder::Status::kComplete) {
        lastLength = decoder.length();
        return decoder.length();
    }
    lastLength = 0;
    if (stored) *stored = decoder.length();
    if (quiet) return -1;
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
    default:
        break;
    }
    return -1;
}

CGDBServerProtocol::FrameStatus CGDBServerProtocol::ReceiveFrame(bool forever, uint64_t phaseDeadlineMs) {
    ClearPacket();
    FrameStatus failure = FrameStatus::kTimeout;
    for (int attempt = 0; attempt < kTriesPerGetpkt; ++attempt) {
        const uint64_t startDeadline = forever ? RSP_NO_DEADLINE : std::min(After(replyTimeoutMs), phaseDeadlineMs);
        // Waits for a '$', discarding other bytes; a stream of them longer
        // than any frame counts as a time-out even while waiting without
        // limit, so that noise cannot hold a run's wait for ever.
        int c = RSP_READ_TIMEOUT;
        for (int32_t stray = 0; stray <= RSP_MAX_FRAME_LENGTH; ++stray) {
            c = ReadCharUntil(startDeadline);
            if (c == '$' || c < 0) break;
            c = RSP_READ_TIMEOUT;
        }
        if (c == RSP_READ_ERROR || (forever && c == RSP_READ_TIMEOUT)) {
            ClearPacket();
            return FrameStatus::kLost;
        }
        if (c == RSP_READ_TIMEOUT) {
            failure = FrameStatus::kTimeout;
            WriteByte('-');
            continue;
        }
        const uint64_t frameDeadline = forever ? After(replyTimeoutMs) : std::min(After(replyTimeoutMs), phaseDeadlineMs);
        if (ReadFrame(frameDeadline) >= 0) {
            HoldAck();
            return FrameStatus::kFrame;
        }
        // A damaged frame is refused at once, in every wait: the server
        // sends it again.
        failure = FrameStatus::kDamaged;
        WriteByte('-');
    }
    // Give up on this packet without making the server repeat it forever.
    WriteByte('+');
    ClearPacket();
    return failure;
}

int CGDBServerProtocol::getpkt(bool forever) {
    const FrameStatus status = ReceiveFrame(forever, After(kTriesPerGetpkt * replyTimeoutMs));
    if (status != FrameStatus::kFrame) resyncNeeded = true;
    return status == FrameStatus::kFrame ? lastLength : -1;
}
