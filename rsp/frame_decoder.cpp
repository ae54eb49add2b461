// Frame decoding, one byte at a time.
#include "rsp/frame_decoder.h"

#include <algorithm>

#include "rsp/encoding.h"

namespace {

// A count byte c repeats the previous byte c - 29 more times.
constexpr int kRunLengthBias = 29;

}  // namespace

// Both pointers are borrowed and must outlive the decoder. The packet size given is the authority:
// the buffer is resized to match it, and growth is later written back through the same pointers.
FrameDecoder::FrameDecoder(std::vector<char>* buffer, int32_t* packetSize, int32_t maxLength)
    : buffer_(buffer), packetSize_(packetSize), maxLength_(std::max<int32_t>(maxLength, 1)) {
    // The buffer always has room for at least the NUL of an empty text.
    if (*packetSize_ < 1) *packetSize_ = 1;
    if (buffer_->size() != static_cast<size_t>(*packetSize_))
        buffer_->resize(static_cast<size_t>(*packetSize_), '\0');
    Terminate();
}

FrameDecoder::Status FrameDecoder::Feed(uint8_t byte) {
    switch (state_) {
    case State::kData:
        return FeedData(byte);
    case State::kCount:
        return FeedCount(byte);
    case State::kChecksumHigh:
        // A digit that is not hex is not refused here: the negative value is kept until the low
        // digit arrives, so both checksum bytes are consumed before the frame fails.
        checksumHigh_ = HexDigitValue(static_cast<char>(byte));
        state_ = State::kChecksumLow;
        return status_;
    case State::kChecksumLow:
        return FeedChecksumLow(byte);
    case State::kDone:
        break;
    }
    return status_;
}

int32_t FrameDecoder::FeedSpan(const uint8_t* bytes, int32_t count) {
    int32_t used = 0;
    while (used < count && status_ == Status::kMore) {
        if (state_ == State::kData) used += StorePlain(bytes + used, count - used);
        // A marker, a byte that needs a larger buffer, or another state.
        if (used < count && status_ == Status::kMore) Feed(bytes[used++]);
    }
    return used;
}

int32_t FrameDecoder::StorePlain(const uint8_t* bytes, int32_t count) {
    // Within the buffer's room the NUL's place stays free, as in FeedData.
    const int64_t room = static_cast<int64_t>(*packetSize_) - 1 - count_;
    // With a packet size of 8 and 5 bytes stored, room is 2: the text may reach 7 bytes, and the
    // eighth place is the NUL's.
    const int32_t limit = static_cast<int32_t>(std::min<int64_t>(count, std::max<int64_t>(room, 0)));
    char* out = buffer_->data() + count_;
    uint8_t sum = sum_;
    int32_t used = 0;
    while (used < limit) {
        const uint8_t byte = bytes[used];
        if (byte == '$' || byte == '#' || byte == '*') break;
        sum = static_cast<uint8_t>(sum + byte);
        out[used++] = static_cast<char>(byte);
    }
    sum_ = sum;
    count_ += used;
    return used;
}

FrameDecoder::Status FrameDecoder::FeedNothing() {
    switch (state_) {
    case State::kData:
        return Fail(Failure::kNoByte);
    case State::kCount:
        return Fail(Failure::kCountMissing);
    case State::kChecksumHigh:
    case State::kChecksumLow:
        return Fail(Failure::kChecksumMissing);
    case State::kDone:
        break;
    }
    return status_;
}

FrameDecoder::Status FrameDecoder::FeedData(uint8_t byte) {
    if (byte == '$') return Fail(Failure::kSecondStart);
    if (byte == '#') {
        Terminate();
        state_ = State::kChecksumHigh;
        return status_;
    }
    // The checksum covers the bytes as sent, not the expanded text, so '*' is added before it is
    // recognised, though it is never stored.
    sum_ = static_cast<uint8_t>(sum_ + byte);
    if (byte == '*') {
        state_ = State::kCount;
        return status_;
    }
    if (!Reserve(static_cast<int64_t>(count_) + 1, 2 * static_cast<int64_t>(*packetSize_)))
        return Fail(Failure::kTooLong);
    (*buffer_)[static_cast<size_t>(count_++)] = static_cast<char>(byte);
    return status_;
}

FrameDecoder::Status FrameDecoder::FeedCount(uint8_t byte) {
    sum_ = static_cast<uint8_t>(sum_ + byte);
    // After "0*", a space (32) gives 32 - 29 = 3 more zeros, so the text becomes "0000". In this
    // state '#' and '$' are counts too, not markers.
    int repeat = byte - kRunLengthBias;
    if (repeat < 1 || count_ == 0) return Fail(Failure::kInvalidRunLength);
    if (!Reserve(static_cast<int64_t>(count_) + repeat, static_cast<int64_t>(*packetSize_) + repeat))
        return Fail(Failure::kTooLong);
    // Read only after Reserve, whose resize may move the buffer's storage.
    char last = (*buffer_)[static_cast<size_t>(count_ - 1)];
    std::fill_n(buffer_->begin() + count_, repeat, last);
    count_ += repeat;
    state_ = State::kData;
    return status_;
}

FrameDecoder::Status FrameDecoder::FeedChecksumLow(uint8_t byte) {
    // For "OK" the sum is 0x4F + 0x4B = 0x9A, so the digits must be '9' and 'a'.
    int low = HexDigitValue(static_cast<char>(byte));
    // A digit that is not hex never matches.
    if (checksumHigh_ < 0 || low < 0 || ((checksumHigh_ << 4) | low) != sum_)
        return Fail(Failure::kBadChecksum);
    state_ = State::kDone;
    status_ = Status::kComplete;
    return status_;
}

FrameDecoder::Status FrameDecoder::Fail(Failure why) {
    // The text stored before the failure stays readable, and length() still counts it.
    Terminate();
    state_ = State::kDone;
    failure_ = why;
    status_ = Status::kFailed;
    return status_;
}

bool FrameDecoder::Reserve(int64_t needed, int64_t proposedSize) {
    if (needed > maxLength_) return false;
    if (needed + 1 <= *packetSize_) return true;
    // With a packet size of 400, a maxLength of 500 and 400 bytes needed, doubling proposes 800
    // and the cap makes it 501. The 64-bit arithmetic keeps the doubling from overflowing.
    int64_t size = std::min<int64_t>(proposedSize, static_cast<int64_t>(maxLength_) + 1);
    size = std::max<int64_t>(size, needed + 1);
    *packetSize_ = static_cast<int32_t>(size);
    buffer_->resize(static_cast<size_t>(size), '\0');
    return true;
}

// The index is in range because Reserve and StorePlain keep count_ below the packet size.
void FrameDecoder::Terminate() { (*buffer_)[static_cast<size_t>(count_)] = '\0'; }
