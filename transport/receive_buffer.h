// A growable byte buffer that is never cleared byte by byte: the received
// bytes of a connection travel in two of these, handed over whole between
// the reader thread and the reading thread (see CSerial). No lock of its
// own; its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ReceiveBuffer {
public:
    ReceiveBuffer() = default;
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    const uint8_t* data() const { return bytes_.get(); }
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }

    // Room for at least `capacity` bytes; the content is kept. False when
    // memory ran out (the buffer is then unchanged).
    bool Reserve(size_t capacity);
    // The bytes after the current ones; false when memory ran out (nothing
    // is appended then).
    bool Append(const uint8_t* bytes, size_t count);
    // The first `count` bytes of the room are now content (after a receive
    // into data(); count <= capacity()).
    void SetSize(size_t count) { size_ = count < capacity_ ? count : capacity_; }
    void Clear() { size_ = 0; }
    void Swap(ReceiveBuffer& other);

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
