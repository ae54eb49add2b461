// Memory transfer replies: a read and a write of a block whose size and
// address the input chooses, against a server whose "qSupported", "m", "X"
// probe and write replies are the input's lines. The buffers are exactly as
// long as the block (so that the sanitizer sees any access past them), a
// write leaves its source alone, and no request is larger than the packet
// size in force.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/fuzz/fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallMessageSink();
    if (size < 4) return 0;
    const int length = 1 + ((data[0] << 8 | data[1]) % 2048);
    const uint32_t address = 0x20000000u - 64u + data[2];
    const bool write = data[3] & 1;
    std::vector<std::string> replies = SplitReplies(data + 4, size - 4);
    OpenedClient client(replies);
    if (client.openResult != 0) return 0;
    CGDBServerProtocol& p = client.protocol;

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(length)]);
    std::memset(buffer.get(), 0xEE, static_cast<size_t>(length));
    RdpMemBlock block{address, buffer.get(), length};
    const size_t writtenBefore = client.link.written().size();
    const int result = write ? p.WriteMem(&block) : p.ReadMem(&block);
    FUZZ_CHECK(result == 0 || result == 1);
    if (write) {
        for (int i = 0; i < length; ++i) FUZZ_CHECK(buffer[static_cast<size_t>(i)] == 0xEE);
    }
    FUZZ_CHECK(ProtocolTestSeam::BufferCapacity(p) == static_cast<size_t>(p.PacketBufferSize()));

    // Frames after the open: none longer than the packet size in force.
    const int32_t limit = p.RequestPacketSize();
    for (const std::string& frame : WrittenFrames(client.link.written().substr(writtenBefore)))
        FUZZ_CHECK(frame.size() + 4 <= static_cast<size_t>(limit));
    return 0;
}
