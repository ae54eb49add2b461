// Packet framing: sending with acknowledgement and repeats, receiving with
// run-length expansion, checksum check and acknowledgement.
#include <string>

#include "platform/output.h"
#include "platform/sync.h"
#include "rsp/encoding.h"
#include "rsp/frame_decoder.h"
#include "rsp/gdb_protocol.h"
#include "transport/serial.h"

namespace {

constexpr int kTriesPerGetpkt = 3;

// Results of waiting for a frame's '$' besides RSP_READ_ERROR and
// RSP_READ_TIMEOUT.
constexpr int kFrameStart = 1;

std::string AssembleFrame(const char* data, int length) {
    std::string frame;
    frame.reserve(static_cast<size_t>(length) + 6);
    frame.push_back('$');
    frame.append(data, static_cast<size_t>(length));
    uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(data[i]));
    frame.push_back('#');
    frame += HexFixed(sum, 2);
    return frame;
}

}  // namespace

CSerial* CGDBServerProtocol::CurrentSerial() const {
    return transportHolder ? transportHolder->serial.get() : nullptr;
}

int CGDBServerProtocol::ReadChar(int timeoutMs) {
    // Most bytes of a reply are already staged: no clock, no wait.
    if (CSerial* serial = CurrentSerial()) {
        uint8_t byte = 0;
        if (serial->TakeStaged(&byte)) return byte;
    }
    // CSerial::Read may report "signalled but nothing queued"; asking again
    // with the time left keeps the overall wait within the time-out.
    const uint64_t deadline = timeoutMs >= 0 ? plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs) : 0;
    int wait = timeoutMs;
    for (;;) {
        CSerial* serial = CurrentSerial();
        if (!serial) return RSP_READ_ERROR;
        uint8_t byte = 0;
        int r = serial->ReadStaged(&byte, wait);
        if (r == 1) return byte;
        if (r == -2) return RSP_READ_TIMEOUT;
        if (r != 0) return RSP_READ_ERROR;
        if (timeoutMs >= 0) {
            uint64_t now = plat::MonotonicMs();
            if (now >= deadline) return RSP_READ_TIMEOUT;
            wait = static_cast<int>(deadline - now);
        }
    }
}

void CGDBServerProtocol::WriteByte(uint8_t byte) {
    CSerial* serial = CurrentSerial();
    if (serial && serial->transport) serial->transport->Write(&byte, 1);
}

std::string CGDBServerProtocol::Frame(const char* data, int length) {
    if (!data || length < 0) length = 0;
    return AssembleFrame(data, length);
}

bool CGDBServerProtocol::WriteFrame(const std::string& frame) {
    CSerial* serial = CurrentSerial();
    if (!serial || !serial->transport ||
        serial->transport->Write(frame.data(), static_cast<int>(frame.size())) != 0) {
        OutputMessage("putpkt write failed!!");
        return false;
    }
    return true;
}

int CGDBServerProtocol::AwaitAck() {
    // A packet of the server's (a reply repeated because our '+' was lost)
    // is skipped and acknowledged. A stream of stray bytes counts as a
    // time-out once it passes the bound.
    for (int32_t stray = 0; stray <= RSP_MAX_FRAME_LENGTH;) {
        int c = ReadChar(replyTimeoutMs);
        if (c == '+') return RSP_ACKED;
        if (c == '-' || c == RSP_READ_TIMEOUT) break;
        if (c == RSP_READ_ERROR) return RSP_READ_ERROR;
        ++stray;
        if (c == '$') {
            stray += SkipFrame();
            WriteByte('+');
        }
    }
    return RSP_READ_TIMEOUT;
}

int CGDBServerProtocol::putpkt(const char* data, int length) {
    const std::string frame = Frame(data, length);
    for (int transmission = 1;; ++transmission) {
        if (!WriteFrame(frame)) return 0;
        const int ack = AwaitAck();
        if (ack == RSP_ACKED) return 1;
        if (ack == RSP_READ_ERROR || transmission >= RSP_TRANSMISSIONS_PER_PACKET) return 0;
    }
}

int CGDBServerProtocol::SkipFrame() {
    int consumed = 0;
    while (consumed <= RSP_MAX_FRAME_LENGTH) {
        int c = ReadChar(replyTimeoutMs);
        if (c < 0) break;
        ++consumed;
        if (c == '#') {
            // The checksum digits, ignored.
            if (ReadChar(replyTimeoutMs) >= 0) ReadChar(replyTimeoutMs);
            break;
        }
        if (c == '*') {
            if (ReadChar(replyTimeoutMs) < 0) break;
            ++consumed;
        }
    }
    return consumed;
}

int CGDBServerProtocol::ReadFrame() {
    FrameDecoder decoder(&packetBuffer, &packetSize, RSP_MAX_FRAME_LENGTH);
    while (decoder.status() == FrameDecoder::Status::kMore) {
        // The staged bytes go in as a span; only a byte that is not staged
        // yet is awaited on its own.
        const uint8_t* staged = nullptr;
        CSerial* serial = CurrentSerial();
        const int available = serial ? serial->PeekStaged(&staged) : 0;
        if (available > 0) {
            serial->ConsumeStaged(decoder.FeedSpan(staged, available));
            continue;
        }
        int c = ReadChar(replyTimeoutMs);
        if (c < 0)
            decoder.FeedNothing();
        else
            decoder.Feed(static_cast<uint8_t>(c));
    }
    if (decoder.status() == FrameDecoder::Status::kComplete) return decoder.length();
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

int CGDBServerProtocol::getpkt(bool forever) {
    auto clear = [this] {
        if (packetBuffer.empty()) packetBuffer.assign(static_cast<size_t>(packetSize > 0 ? packetSize : 1), '\0');
        packetBuffer[0] = '\0';
    };
    // Waits for a '$', discarding other bytes; too many of them count as a
    // time-out, so that a server streaming noise cannot hold the caller.
    auto awaitStart = [this](int timeoutMs) {
        for (int32_t stray = 0; stray <= RSP_MAX_FRAME_LENGTH; ++stray) {
            int c = ReadChar(timeoutMs);
            if (c == '$') return kFrameStart;
            if (c < 0) return c;
        }
        return RSP_READ_TIMEOUT;
    };

    clear();
    const int startTimeout = forever ? plat::kInfinite : replyTimeoutMs;
    for (int attempt = 0; attempt < kTriesPerGetpkt; ++attempt) {
        int start = awaitStart(startTimeout);
        if (start == RSP_READ_ERROR) {
            clear();
            return -1;
        }
        if (start == RSP_READ_TIMEOUT) {
            if (forever) {
                clear();
                return -1;
            }
            WriteByte('-');
            continue;
        }
        int length = ReadFrame();
        if (length >= 0) {
            WriteByte('+');
            return length;
        }
        if (!forever) WriteByte('-');
    }
    // Give up on this packet without making the server repeat it forever.
    if (!forever) WriteByte('+');
    clear();
    return -1;
}
