/*
 * Keeps bytes in one contiguous array that Append extends through Reserve, and lets two buffers
 * trade contents without copying.
 */
#include "transport/receive_buffer.h"

#include <cstring>
#include <new>
#include <utility>

bool ReceiveBuffer::Reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    // Grown geometrically, so that a burst appended piece by piece costs a
    // few reallocations, not one per piece.
    size_t grown = capacity_ < 4096 ? 4096 : capacity_;
    while (grown < capacity) grown *= 2;
    // A failed allocation returns before any member changes, so the old bytes stay intact.
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
    if (!bigger) return false;
    if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = grown;
    return true;
}

// The source must not lie inside this buffer, since growing frees the old array.
bool ReceiveBuffer::Append(const uint8_t* bytes, size_t count) {
    if (count == 0) return true;
    if (!Reserve(size_ + count)) return false;
    std::memcpy(bytes_.get() + size_, bytes, count);
    size_ += count;
    return true;
}

void ReceiveBuffer::Swap(ReceiveBuffer& other) {
    std::swap(bytes_, other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}
