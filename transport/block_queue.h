// The received bytes of a connection as a queue of 512-byte blocks, handed
// out one at a time or many at once. No thread and no lock of its own: its
// owner (CSerial) guards it with its list lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

// One block of received data.
struct SerBuf {
    int32_t count = 0;
    uint8_t* pos = data;
    uint8_t data[512];
};

class BlockQueue {
public:
    using Blocks = std::list<std::unique_ptr<SerBuf>>;
    static constexpr int kBlockSize = static_cast<int>(sizeof(SerBuf::data));

    // Appends the bytes: a piece smaller than the room left in the last
    // block goes into it, anything else starts a new block (at most 512
    // bytes a block). False when memory ran out: the bytes before that point
    // are queued, the rest is lost.
    bool Push(const uint8_t* bytes, int count);
    // The next byte; false when none is queued. Emptied blocks at the front
    // are dropped on the way.
    bool TakeByte(uint8_t* byte);
    // Up to maxCount of the next bytes into out; their count.
    int Take(uint8_t* out, int maxCount);
    void Clear();

    bool empty() const { return blocks_.empty(); }
    // The bytes queued.
    int64_t bytes() const { return bytes_; }
    // The blocks themselves (CSerial::listBuf; tests look at their fill).
    Blocks& blocks() { return blocks_; }

private:
    Blocks blocks_;
    int64_t bytes_ = 0;
};
