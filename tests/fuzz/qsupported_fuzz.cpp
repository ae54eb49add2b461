// The "qSupported" reply: CRDP::Open on a link whose first reply is the fuzz
// input. Whatever the features say, the packet size stays within its bounds
// and the buffer matches it, only the rows the reply may set change, and
// every later request still fits the packet size the server announced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rsp/gdb_protocol.h"
#include "rsp/memory_transfer.h"
#include "tests/fuzz/fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallMessageSink();
    std::string reply;
    for (size_t i = 0; i < size; ++i)
        if (data[i] != '$' && data[i] != '#') reply.push_back(static_cast<char>(data[i]));
    // A second reply answers the write that follows the open.
    OpenedClient client({reply, "OK", "OK"});
    CGDBServerProtocol& p = client.protocol;

    const std::string text = std::string(reply.c_str());  // the reply as the client sees it
    // With a '*' the reply expands on arrival and may turn into anything,
    // even a damaged frame that makes the client take the next one.
    // An empty reply leaves GDB's defaults: the open succeeds whatever came.
    if (reply.find('*') == std::string::npos) FUZZ_CHECK(client.openResult == 0);
    FUZZ_CHECK(ProtocolTestSeam::BufferCapacity(p) == static_cast<size_t>(p.PacketBufferSize()));
    // A long reply (run-length encoding makes one out of a few bytes) grows
    // the buffer up to one frame's limit; an announced size then replaces
    // it, within its bounds.
    FUZZ_CHECK(p.PacketBufferSize() >= 1 && p.PacketBufferSize() <= RSP_MAX_FRAME_LENGTH + 1);
    if (p.ServerPacketSize() > 0)
        FUZZ_CHECK(p.PacketBufferSize() == std::clamp(p.ServerPacketSize(), RSP_MIN_PACKET_SIZE, RSP_MAX_PACKET_SIZE));
    for (int row = 0; row < PACKET_ROWS; ++row) {
        const int32_t support = p.Support(row);
        FUZZ_CHECK(support == SUPPORT_UNKNOWN || support == SUPPORT_YES || support == SUPPORT_NO);
        const bool settable = row == PACKET_QXFER_AUXV || row == PACKET_QXFER_LIBRARIES ||
                              row == PACKET_QXFER_MEMORY_MAP || row == PACKET_QSUPPORTED;
        if (!settable) FUZZ_CHECK(support == SUPPORT_UNKNOWN);
    }
    if (client.openResult != 0) return 0;
    FUZZ_CHECK(p.Support(PACKET_QSUPPORTED) != SUPPORT_UNKNOWN);
    if (reply.find('*') == std::string::npos) {
        FUZZ_CHECK(p.Support(PACKET_QSUPPORTED) == (text.empty() ? SUPPORT_NO : SUPPORT_YES));
        if (text.empty()) FUZZ_CHECK(p.ServerPacketSize() == RSP_DEFAULT_PACKET_SIZE);
    }

    // A write of a whole block right after the open: its request must fit.
    uint8_t block[600];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 7);
    const int32_t limit = p.RequestPacketSize();
    // Never more than announced, however small; a size that leaves no room
    // for data makes no chunk at all.
    FUZZ_CHECK(limit >= 1 && limit <= RSP_MAX_PACKET_SIZE);
    if (p.ServerPacketSize() > 0) FUZZ_CHECK(limit <= p.ServerPacketSize());
    const WriteChunk chunk = BuildWriteChunk(limit, 0x20000000, block, sizeof block, 'X');
    if (limit >= RSP_MIN_PACKET_SIZE) FUZZ_CHECK(!chunk.tooSmall);
    if (!chunk.tooSmall) FUZZ_CHECK(chunk.request.size() + 4 <= static_cast<size_t>(limit));
    return 0;
}
