// Memory transfer: reads with "m" and hex replies, writes with the binary
// "X" request when the server handles it and with "M" otherwise.
//
// Every request is sized by RequestPacketSize(), never by the packet buffer
// alone: a large hex reply fills the buffer to its last byte and grows it,
// and sizing later requests by the grown buffer would soon send packets
// larger than the server announced it accepts.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/output.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/memory_transfer.h"
#include "rsp/reply.h"

namespace {

// '$', ',', ':', '#', two checksum digits and the request letter.
constexpr int kWriteFrameOverhead = 7;
// Chunks longer than this that are followed by others end on a boundary of
// kChunkAlignment bytes, so that the later ones start aligned.
constexpr int kAlignAbove = 32;
constexpr uint32_t kChunkAlignment = 16;

// The count that makes a chunk at address end on the boundary at or below
// address + count (address arithmetic wraps at 32 bits).
int AlignedCount(uint32_t address, int count) {
    const uint32_t end = (address + static_cast<uint32_t>(count)) & ~(kChunkAlignment - 1);
    return static_cast<int>(end - address);
}

// Chooses how many bytes a chunk carries before escaping, and the room left
// for its data once the header's count is written. 0 or less: none fit.
int ChunkCount(int32_t packetSize, uint32_t address, int length, char letter, int* payload) {
    const int perByte = letter == 'X' ? 1 : 2;
    int room = packetSize - kWriteFrameOverhead - HexLength(address);
    int count = std::min(length, room / perByte);
    if (count <= 0) return 0;
    room -= HexLength(static_cast<uint32_t>(count));
    count = std::min(count, room / perByte);
    *payload = room;
    return count;
}

// Appends the escaped bytes of an "X" chunk and returns how many source
// bytes they carry: those that fit in payload bytes, cut back to a 16-byte
// boundary when the escaping left bytes for a later chunk.
int AppendEscaped(std::string* request, uint32_t address, const uint8_t* source, int count, int payload) {
    const size_t header = request->size();
    request->resize(header + static_cast<size_t>(payload));
    EscapeResult escaped = EscapeBinary(source, static_cast<size_t>(count), &(*request)[header],
                                        static_cast<size_t>(payload));
    int consumed = static_cast<int>(escaped.consumed);
    if (consumed < count && consumed > kAlignAbove) {
        const int aligned = AlignedCount(address, consumed);
        if (aligned != consumed) {
            escaped = EscapeBinary(source, static_cast<size_t>(aligned), &(*request)[header],
                                   static_cast<size_t>(payload));
            consumed = static_cast<int>(escaped.consumed);
        }
    }
    request->resize(header + escaped.outputLength);
    return consumed;
}

// A block's chunks for the pipeline: where each one's data goes and how
// many bytes it must bring.
struct ChunkPlan {
    uint8_t* buffer = nullptr;
    std::vector<int> offsets;
    std::vector<int> counts;
    std::vector<std::string> requests;
};

// Only a full hex reply keeps a read pipeline going: a short one is legal,
// but the requests after it asked for the wrong addresses.
bool TakeReadReply(void* context, size_t index, const ExchangeOutcome& outcome) {
    ChunkPlan& plan = *static_cast<ChunkPlan*>(context);
    const size_t count = static_cast<size_t>(plan.counts[index]);
    if (!outcome.replied() || static_cast<size_t>(outcome.length) != 2 * count ||
        !IsHexPayload(outcome.reply, static_cast<size_t>(outcome.length), count, count))
        return false;
    DecodeHexBytes(outcome.reply, plan.buffer + plan.offsets[index], count);
    return true;
}

bool TakeWriteReply(void*, size_t, const ExchangeOutcome& outcome) { return outcome.replied(); }

// The leading chunks of a read done in flight: how many bytes of the block
// are in the buffer.
int PipelinedRead(CGDBServerProtocol& protocol, uint32_t address, uint8_t* buffer, int length, int limit) {
    if (!protocol.Pipeline().Open() || length <= limit) return 0;
    ChunkPlan plan;
    plan.buffer = buffer;
    for (int offset = 0; offset < length; offset += limit) {
        const int count = std::min(length - offset, limit);
        plan.offsets.push_back(offset);
        plan.counts.push_back(count);
        plan.requests.push_back(ReadRequest(address + static_cast<uint32_t>(offset), static_cast<uint32_t>(count)));
    }
    const size_t done = protocol.Pipeline().Run(plan.requests, protocol.RequestPacketSize(), TakeReadReply, &plan);
    return done == 0 ? 0 : plan.offsets[done - 1] + plan.counts[done - 1];
}

}  // namespace

int ReadChunkLimit(int32_t requestPacketSize) {
    return std::max<int32_t>(requestPacketSize / 2, 1);
}

std::string ReadRequest(uint32_t address, uint32_t count) {
    return "m" + HexNumber(address) + "," + HexNumber(count);
}

bool IsHexErrorReply(const char* reply) { return ClassifyReply(reply) == ReplyKind::kError; }

bool WrapsAddressSpace(uint32_t address, int64_t length) {
    return length > 0 && static_cast<uint64_t>(address) + static_cast<uint64_t>(length) > (uint64_t{1} << 32);
}

WriteChunk BuildWriteChunk(int32_t packetSize, uint32_t address, const uint8_t* source, int length, char letter) {
    WriteChunk chunk;
    if (length <= 0 || !source) return chunk;
    int payload = 0;
    int count = ChunkCount(packetSize, address, length, letter, &payload);
    if (count <= 0) {
        chunk.tooSmall = true;
        return chunk;
    }
    if (count > kAlignAbove && count < length) count = AlignedCount(address, count);

    std::string& request = chunk.request;
    request.reserve(static_cast<size_t>(std::max(packetSize, 0)));
    request.push_back(letter);
    request += HexNumber(address);
    request.push_back(',');
    const size_t countAt = request.size();
    const int countDigits = HexLength(static_cast<uint32_t>(count));
    request += HexNumber(static_cast<uint32_t>(count));
    request.push_back(':');

    if (letter == 'X') {
        const int consumed = AppendEscaped(&request, address, source, count, payload);
        if (consumed <= 0) {
            chunk.request.clear();
            chunk.tooSmall = true;
            return chunk;
        }
        if (consumed < count)
            request.replace(countAt, static_cast<size_t>(countDigits),
                            HexFixed(static_cast<uint32_t>(consumed), countDigits));
        chunk.count = consumed;
    } else {
        AppendHexBytes(&request, source, static_cast<size_t>(count));
        chunk.count = count;
    }
    return chunk;
}

int ReadMemory(CGDBServerProtocol& protocol, uint32_t address, uint8_t* buffer, int length) {
    if (length <= 0 || !buffer) return 0;
    if (WrapsAddressSpace(address, length)) {
        OutputMessage("Memory block wraps past 0xFFFFFFFF, not read");
        return -1;
    }
    // Fixed for the whole call, so that the chunks of one block stay alike.
    const int limit = ReadChunkLimit(protocol.RequestPacketSize());
    int done = PipelinedRead(protocol, address, buffer, length, limit);
    address += static_cast<uint32_t>(done);
    while (done < length) {
        const int count = std::min(length - done, limit);
        // Only hex for at least one and at most the bytes asked for is this
        // request's reply. An error reply (either form), no reply, or one of
        // another shape (text, or a reply left over from an earlier request)
        // fails the read as a whole: taken as data it would hand the host
        // bytes never read. A shorter reply is legal; the rest is asked for
        // from where it ended.
        const ExchangeOutcome outcome = protocol.Exchange(ReadRequest(address, static_cast<uint32_t>(count)));
        if (!outcome.replied()) return -1;
        if (!IsHexPayload(outcome.reply, static_cast<size_t>(outcome.length), 1, static_cast<size_t>(count))) {
            protocol.MarkOutOfStep();
            return -1;
        }
        const int decoded = static_cast<int>(DecodeHexBytes(outcome.reply, buffer + done, static_cast<size_t>(count)));
        done += decoded;
        address += static_cast<uint32_t>(decoded);
    }
    return done;
}

int CGDBServerProtocol::ReadMem(const RdpMemBlock* block) {
    const OperationScope operation(*this);
    if (!block) return 1;
    return ReadMemory(*this, block->address, block->buffer, block->length) >= 1 ? 0 : 1;
}

char CGDBServerProtocol::ChooseWriteRequest(uint32_t address) {
    PacketConfig& row = supportTable[PACKET_X];
    if (row.support == SUPPORT_UNKNOWN) {
        // An empty binary write: any answer but an empty one means "X" is
        // handled.
        // Without an answer nothing is learnt, and nothing is written.
        const ExchangeOutcome outcome = Exchange("X" + HexNumber(address) + ",0:");
        if (!outcome.answered()) return 0;
        row.support = outcome.status == ExchangeStatus::kEmptyReply ? SUPPORT_NO : SUPPORT_YES;
    }
    return row.support == SUPPORT_YES ? 'X' : 'M';
}

int CGDBServerProtocol::WriteMemChunk(uint32_t address, const uint8_t* source, int length, char letter) {
    if (length <= 0 || !source || (letter != 'X' && letter != 'M')) return 0;
    const WriteChunk chunk = BuildWriteChunk(RequestPacketSize(), address, source, length, letter);
    if (chunk.tooSmall) {
        OutputMessage("min packet size too small to write data");
        return 0;
    }
    // An answer that is neither an error nor empty counts as written.
    const ExchangeOutcome outcome = Exchange(chunk.request);
    if (outcome.status == ExchangeStatus::kErrorReply) {
        OutputMessage("write mem wrong");
        return 0;
    }
    if (outcome.replied()) return chunk.count;
    // Some servers answer every "M" with an empty reply, written or not
    // (GDB takes anything but an error): the memory itself tells.
    if (outcome.status == ExchangeStatus::kEmptyReply && letter == 'M') {
        writesAnsweredEmpty = true;
        return ChunkReadsBack(address, source, chunk.count) ? chunk.count : 0;
    }
    return 0;
}

bool CGDBServerProtocol::ChunkReadsBack(uint32_t address, const uint8_t* source, int count) {
    // An "M" chunk carries two digits a byte, so its read-back fits one
    // reply of the same packet size.
    const ExchangeOutcome outcome = Exchange(ReadRequest(address, static_cast<uint32_t>(count)));
    const size_t bytes = static_cast<size_t>(count);
    if (!outcome.replied() || static_cast<size_t>(outcome.length) != 2 * bytes ||
        !IsHexPayload(outcome.reply, 2 * bytes, bytes, bytes))
        return false;
    std::vector<uint8_t> found(bytes);
    DecodeHexBytes(outcome.reply, found.data(), bytes);
    return std::equal(found.begin(), found.end(), source);
}

int CGDBServerProtocol::PipelinedWrite(const RdpMemBlock* block) {
    const int32_t packetSize = RequestPacketSize();
    // Writes that are checked by reading back go one at a time.
    if (!pipeline_.Open() || writesAnsweredEmpty || block->length <= packetSize / 2) return 0;
    const char letter = ChooseWriteRequest(block->address);
    // Unanswered probe: the write fails as the one-at-a-time path would.
    if (!letter) return -1;
    ChunkPlan plan;
    for (int offset = 0; offset < block->length;) {
        const WriteChunk chunk = BuildWriteChunk(packetSize, block->address + static_cast<uint32_t>(offset),
                                                 block->buffer + offset, block->length - offset, letter);
        if (chunk.tooSmall || chunk.count <= 0) return 0;
        plan.offsets.push_back(offset);
        plan.counts.push_back(chunk.count);
        plan.requests.push_back(chunk.request);
        offset += chunk.count;
    }
    const size_t done = pipeline_.Run(plan.requests, packetSize, TakeWriteReply, &plan);
    return done == 0 ? 0 : plan.offsets[done - 1] + plan.counts[done - 1];
}

bool WriteMemory(CGDBServerProtocol& protocol, uint32_t address, const uint8_t* source, int length) {
    if (length <= 0 || !source) return false;
    // The server would wrap such a block round to address 0.
    if (WrapsAddressSpace(address, length)) {
        OutputMessage("Memory block wraps past 0xFFFFFFFF, not written");
        return false;
    }
    const RdpMemBlock block{address, const_cast<uint8_t*>(source), length};
    int done = protocol.PipelinedWrite(&block);
    if (done < 0) return false;
    while (done < length) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        const char letter = protocol.ChooseWriteRequest(at);
        const int written = protocol.WriteMemChunk(at, source + done, length - done, letter);
        if (written <= 0) return false;
        done += written;
    }
    return true;
}

int CGDBServerProtocol::WriteMem(const RdpMemBlock* block) {
    const OperationScope operation(*this);
    if (!block) return 1;
    return WriteMemory(*this, block->address, block->buffer, block->length) ? 0 : 1;
}
