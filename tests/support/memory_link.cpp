/*
 * Lets the serial code run on prepared input without a real connection: MemoryLink queues the
 * given bytes as received chunks, then marks the end of the stream, while MemoryTransport records
 * what is written. The free functions build replies to feed in and take apart what was recorded.
 */
#include "tests/support/memory_link.h"

#include <memory>

#include "rsp/encoding.h"
#include "tests/support/serial_seam.h"

int MemoryTransport::Write(const void* data, int length) {
    if (length > 0) {
        written.append(static_cast<const char*>(data), static_cast<size_t>(length));
        // Kept apart from the joined text so that a test can see how the output was split into
        // calls.
        sends.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
    }
    return 0;
}

void MemoryTransport::GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) {
    if (readEvent) *readEvent = nullptr;
    if (exceptEvent) *exceptEvent = nullptr;
}

MemoryLink::MemoryLink(const void* data, size_t size, int chunkSize) {
    // Sizes out of range fall back to 511 and are not clamped to the nearest limit: 0 becomes 511,
    // not 1.
    if (chunkSize < 1 || chunkSize > 511) chunkSize = 511;
    cell_.serial = std::make_unique<CSerial>();
    CSerial& serial = *cell_.serial;
    auto transport = std::make_unique<MemoryTransport>();
    // The plain pointer is taken before the move gives up ownership.
    transport_ = transport.get();
    SerialTestSeam::AttachWithoutReader(serial, std::move(transport));
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const int chunk = static_cast<int>(size < static_cast<size_t>(chunkSize) ? size : static_cast<size_t>(chunkSize));
        serial.PushChunk(bytes, chunk);
        bytes += chunk;
        size -= static_cast<size_t>(chunk);
    }
    serial.EndOfStream();
}

// The checksum is the byte sum modulo 256: "OK" gives 4f + 4b = 9a. Nothing is escaped, so the
// data must not contain '$' or '#'.
std::string Frame(const std::string& data) {
    uint8_t sum = 0;
    for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return "$" + data + "#" + HexFixed(sum, 2);
}

std::string AckedFrames(const std::vector<std::string>& replies) {
    std::string out;
    for (const std::string& reply : replies) out += "+" + Frame(reply);
    return out;
}

// Acknowledgements and checksum digits are skipped unchecked, and an unfinished last frame is left
// out: "+$g#67+$m" yields just "g".
std::vector<std::string> WrittenFrames(const std::string& written) {
    std::vector<std::string> frames;
    size_t pos = 0;
    for (;;) {
        const size_t start = written.find('$', pos);
        if (start == std::string::npos) break;
        const size_t end = written.find('#', start + 1);
        if (end == std::string::npos) break;
        frames.push_back(written.substr(start + 1, end - start - 1));
        pos = end + 1;
    }
    return frames;
}
