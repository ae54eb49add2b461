/*
 * Queues received bytes in a list of blocks: Push fills the tail, while TakeByte and Take advance
 * pos in the front block and drop it once its count reaches zero. A block's unread bytes are the
 * count bytes starting at pos. bytes_ moves with every piece stored or taken, so it stays the sum
 * of the counts.
 */
#include "transport/block_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

bool BlockQueue::Push(const uint8_t* bytes, int count) {
    if (!bytes || count <= 0) return true;
    try {
        if (blocks_.empty()) blocks_.push_back(std::make_unique<SerBuf>());
        while (count > 0) {
            const int length = std::min(count, kBlockSize);
            SerBuf* last = blocks_.back().get();
            // Space before pos is not reused: with pos 100 bytes in and 50 unread, room is 362.
            const int room = kBlockSize - static_cast<int>(last->pos - last->data) - last->count;
            // Strictly smaller: 512 bytes pushed into an empty queue leave the first block empty
            // and go into a second.
            if (length < room) {
                std::memcpy(last->pos + last->count, bytes, static_cast<size_t>(length));
                last->count += length;
            } else {
                auto block = std::make_unique<SerBuf>();
                std::memcpy(block->pos, bytes, static_cast<size_t>(length));
                block->count = length;
                blocks_.push_back(std::move(block));
            }
            bytes_ += length;
            bytes += length;
            count -= length;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool BlockQueue::TakeByte(uint8_t* byte) {
    bool delivered = false;
    while (!delivered && !blocks_.empty()) {
        SerBuf* front = blocks_.front().get();
        if (front->count > 0) {
            *byte = *front->pos++;
            --front->count;
            --bytes_;
            delivered = true;
        }
        if (front->count == 0) blocks_.pop_front();
    }
    return delivered;
}

int BlockQueue::Take(uint8_t* out, int maxCount) {
    int taken = 0;
    while (taken < maxCount && !blocks_.empty()) {
        SerBuf* front = blocks_.front().get();
        const int length = std::min(front->count, maxCount - taken);
        if (length > 0) {
            std::memcpy(out + taken, front->pos, static_cast<size_t>(length));
            front->pos += length;
            front->count -= length;
            bytes_ -= length;
            taken += length;
        }
        // Also drops a block that was never filled, where length is 0.
        if (front->count == 0) blocks_.pop_front();
    }
    return taken;
}

void BlockQueue::Clear() {
    blocks_.clear();
    bytes_ = 0;
}
