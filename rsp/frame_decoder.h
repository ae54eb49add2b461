// The receiving half of the packet layer as a state machine fed one byte at
// a time, so that the frame rules (running checksum, run-length expansion,
// growth of the packet buffer) can be exercised without a connection. Bytes
// already received can go in as a span, with exactly the same result.
//
// The decoder is entered after the frame's '$'. It writes the expanded text
// into the packet buffer, growing buffer and packet size together (doubling
// for plain bytes, by the repeat number for a run), and never past
// maxLength + 1 bytes: a frame longer than maxLength data bytes fails. The
// text is NUL-terminated whenever the decoder stops.
#pragma once

#include <cstdint>
#include <vector>

class FrameDecoder {
public:
    enum class Status { kMore, kComplete, kFailed };
    enum class Failure {
        kNone,
        kNoByte,            // time-out or read error inside the data
        kSecondStart,       // a '$' inside the data
        kBadChecksum,       // digits differ from the sum, or are not hex
        kChecksumMissing,   // time-out or error on a checksum digit
        kCountMissing,      // time-out or error on the byte after '*'
        kInvalidRunLength,  // count byte below 30, or '*' before any data
        kTooLong,           // more than maxLength data bytes
    };

    // buffer and packetSize are the protocol object's; packetSize is kept
    // equal to the buffer's size.
    FrameDecoder(std::vector<char>* buffer, int32_t* packetSize, int32_t maxLength);

    Status Feed(uint8_t byte);
    // Feeds bytes in order, as Feed one at a time would, until they run out
    // or the decoder stops; returns how many it took. Bytes after the end
    // of the frame are left for the caller.
    int32_t FeedSpan(const uint8_t* bytes, int32_t count);
    // The transport delivered no byte (time-out or error).
    Status FeedNothing();

    Status status() const { return status_; }
    Failure failure() const { return failure_; }
    // Data bytes stored so far (the reply's length once complete).
    int32_t length() const { return count_; }

private:
    enum class State { kData, kCount, kChecksumHigh, kChecksumLow, kDone };

    Status FeedData(uint8_t byte);
    // The leading plain data bytes that fit without growing the buffer,
    // stored as FeedData stores them; returns how many.
    int32_t StorePlain(const uint8_t* bytes, int32_t count);
    Status FeedCount(uint8_t byte);
    Status FeedChecksumLow(uint8_t byte);
    Status Fail(Failure why);
    // Makes room for needed data bytes plus the NUL, by growing to at least
    // proposedSize; false when that would pass maxLength_.
    bool Reserve(int64_t needed, int64_t proposedSize);
    void Terminate();

    std::vector<char>* buffer_;
    int32_t* packetSize_;
    int32_t maxLength_;
    State state_ = State::kData;
    Status status_ = Status::kMore;
    Failure failure_ = Failure::kNone;
    int32_t count_ = 0;
    uint8_t sum_ = 0;
    int checksumHigh_ = 0;
};
