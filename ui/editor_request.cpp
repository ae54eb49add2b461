/*
 * Packs a path into the fixed-size editor record and reads it back, using one rotation in opposite
 * directions.
 */
#include "ui/editor_request.h"

namespace {
uint8_t RotateLeft(uint8_t b, unsigned n) {
    n &= 7;
    // Rotated by 3, 0x43 becomes 0x18 | 0x02 = 0x1A; RotateRight restores it with a left rotation
    // by 5.
    return n == 0 ? b : static_cast<uint8_t>((b << n) | (b >> (8 - n)));
}
uint8_t RotateRight(uint8_t b, unsigned n) { return RotateLeft(b, (8 - (n & 7)) & 7); }
}  // namespace

bool BuildEditorRequest(const std::string& path, EditorRequest* record) {
    if (path.size() >= EDITOR_REQUEST_SIZE) return false;
    record->fill(0);
    for (size_t i = 0; i < path.size(); ++i) (*record)[i] = static_cast<uint8_t>(path[i]);
    for (uint8_t& b : *record) b = RotateLeft(b, EDITOR_REQUEST_ROTATE_BITS);
    return true;
}

std::string DecodeEditorRequest(const void* data, size_t size) {
    std::string path;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; p && i < size; ++i) {
        uint8_t b = RotateRight(p[i], EDITOR_REQUEST_ROTATE_BITS);
        // Zero stays zero under rotation, so the padding ends the path.
        if (b == 0) break;
        path.push_back(static_cast<char>(b));
    }
    return path;
}
