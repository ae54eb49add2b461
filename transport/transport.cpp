/*
 * Sends a whole buffer by repeated WriteChunk calls, advancing past whatever each partial send
 * took.
 */
#include "transport/transport.h"

int CSerOpsBase::WriteAll(const void* data, int length) {
    const auto* next = static_cast<const uint8_t*>(data);
    while (length > 0) {
        int written = WriteChunk(next, length);
        if (written < 0) return 1;
        next += written;
        length -= written;
    }
    return 0;
}
