// Software breakpoints: "Z0"/"z0" when the server plants them, otherwise the
// layout's breakpoint instruction written into memory over saved bytes.
#include <cstring>
#include <string>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/memory_transfer.h"

namespace {

constexpr int kPatternLength = sizeof(RegLayout::breakpointPattern);
constexpr int kSavedLength = sizeof(RdpBreakpoint::saved);

// "Z0,addr,len" or "z0,addr,len"; the length is decimal.
std::string BreakpointRequest(char letter, const RdpBreakpoint& breakpoint) {
    return std::string(1, letter) + "0," + HexNumber(breakpoint.address) + "," + std::to_string(breakpoint.length);
}

}  // namespace

int CGDBServerProtocol::InsertBP(RdpBreakpoint* breakpoint) {
    const OperationScope operation(*this);
    if (!breakpoint) return 1;
    if (supportTable[PACKET_Z0].support != SUPPORT_NO) {
        const ExchangeOutcome outcome = Exchange(BreakpointRequest('Z', *breakpoint));
        if (outcome.unanswered()) {
            // The server may have planted it all the same: it is removed
            // before the next request, and whether "Z0" is handled stays
            // as it was.
            owedRemovals.push_back(BreakpointRequest('z', *breakpoint));
            return 1;
        }
        if (!outcome.answered()) return 1;
        const PacketReply reply = PacketOk(outcome.reply, PACKET_Z0);
        if (reply == PacketReply::kError) return 1;
        if (reply == PacketReply::kOk) return 0;
    }

    // The server does not plant breakpoints: save what is there and write
    // the instruction over it. Only the whole saved content lets the removal
    // put memory back as it was, so a short read plants nothing.
    const int length = breakpoint->length;
    if (!layout || length <= 0 || length > kPatternLength) return 1;
    uint8_t saved[kSavedLength] = {};
    if (ReadMemory(*this, breakpoint->address, saved, length) != length) return 1;
    const char letter = ChooseWriteRequest(breakpoint->address);
    if (WriteMemChunk(breakpoint->address, layout->breakpointPattern, length, letter) != length) return 1;
    std::memcpy(breakpoint->saved, saved, static_cast<size_t>(length));
    return 0;
}

int CGDBServerProtocol::RemoveBP(const RdpBreakpoint* breakpoint) {
    const OperationScope operation(*this);
    if (!breakpoint) return 1;
    if (supportTable[PACKET_Z0].support == SUPPORT_NO) {
        const int length = breakpoint->length;
        if (length <= 0 || length > kSavedLength) return 1;
        const char letter = ChooseWriteRequest(breakpoint->address);
        return WriteMemChunk(breakpoint->address, breakpoint->saved, length, letter) >= 1 ? 0 : 1;
    }
    // An empty reply counts as removed; an error, or no answer, does not:
    // the breakpoint may still be planted.
    const ExchangeOutcome outcome = Exchange(BreakpointRequest('z', *breakpoint));
    return outcome.status == ExchangeStatus::kReply || outcome.status == ExchangeStatus::kEmptyReply ? 0 : 1;
}
