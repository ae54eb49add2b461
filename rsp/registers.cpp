// Register access through the register image ("g"), single writes with "P"
// and the whole-set fallback "G".
#include <algorithm>
#include <string>

#include "platform/output.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/queries.h"
#include "rsp/reply.h"

namespace {

// Register bytes in target (little-endian) order, two lowercase digits each.
std::string RegisterDigits(uint32_t value, uint32_t size) {
    std::string digits;
    for (uint32_t j = 0; j < size; ++j) digits += HexFixed(j < 4 ? (value >> (8 * j)) & 0xFF : 0, 2);
    return digits;
}

bool Lookup(const std::map<uint32_t, uint32_t>& map, uint32_t key, uint32_t* value) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    *value = it->second;
    return true;
}

}  // namespace

void CGDBServerProtocol::SelectRegisterThread() {
    // A fence's status query makes some servers (gdbserver) select the
    // thread of the last event: what they have selected is not known after
    // one.
    if (channel_.Stats().fences != fencesSeen) {
        fencesSeen = channel_.Stats().fences;
        selectedThread = -1;
    }
    if (registerThread <= 0 || registerThread == selectedThread) return;
    // As GDB does before it reads the registers of a thread that stopped:
    // a server that serves several threads would otherwise answer for the
    // one it had selected before. Unanswered, it is asked again next time;
    // any answer (one that does not know "Hg" included) is taken as final
    // for this thread.
    const ExchangeOutcome outcome = Exchange(SetThreadRequest(registerThread));
    if (outcome.answered()) selectedThread = registerThread;
}

void CGDBServerProtocol::NoteSelectedThread(int32_t thread) {
    if (thread == registerThread && thread == selectedThread) return;
    registerThread = thread;
    selectedThread = thread;
    registerImageStale = true;
}

bool CGDBServerProtocol::RefreshRegisterImage() {
    SelectRegisterThread();
    const ExchangeOutcome outcome = Exchange("g");
    if (!outcome.replied()) return false;
    // Every image of a connection has the length of the first: a reply of
    // another shape is not this request's and never becomes the image.
    const size_t length = static_cast<size_t>(outcome.length);
    if (!IsRegisterImage(outcome.reply, length) || (imageLength != 0 && length != imageLength)) {
        MarkOutOfStep();
        return false;
    }
    registerImage.assign(outcome.reply, length);
    imageLength = length;
    registerImageStale = false;
    return true;
}

int CGDBServerProtocol::FetchReg(const RdpRegFetch* request) {
    const OperationScope operation(*this);
    if (!request || (request->count > 0 && (!request->numbers || !request->values))) return 1;
    if (registerImageStale && !RefreshRegisterImage()) return 1;
    for (uint32_t i = 0; i < request->count; ++i) {
        uint32_t value = 0;
        uint32_t offset = 0;
        if (layout && Lookup(layout->imageOffsets, request->numbers[i], &offset)) {
            const uint32_t size = layout->registerSize;
            if (registerImage.size() >= static_cast<size_t>(offset) + 2 * size) {
                // Digits that are not hex (an unavailable register's "x")
                // read as 0.
                for (uint32_t j = 0; j < size && j < 4; ++j) {
                    int high = HexDigitValue(registerImage[offset + 2 * j]);
                    int low = HexDigitValue(registerImage[offset + 2 * j + 1]);
                    uint32_t byte = static_cast<uint32_t>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
                    value |= byte << (8 * j);
                }
            }
        }
        request->values[i] = value;
    }
    return 0;
}

int CGDBServerProtocol::StoreReg(const RdpRegStore* request) {
    const OperationScope operation(*this);
    return DoStoreReg(request);
}

int CGDBServerProtocol::DoStoreReg(const RdpRegStore* request) {
    if (!request || !layout) return 1;
    const uint32_t size = layout->registerSize;
    const std::string digits = RegisterDigits(request->value, size);
    SelectRegisterThread();

    if (supportTable[PACKET_P].support != SUPPORT_NO) {
        uint32_t number = 0;
        if (!Lookup(layout->pNumbers, request->number, &number)) return 1;
        const ExchangeOutcome outcome = Exchange("P" + HexNumber(number) + "=" + digits);
        // Unanswered, nothing is learnt about "P" and nothing is written.
        if (!outcome.answered()) return 1;
        const PacketReply cls = PacketOk(outcome.reply, PACKET_P);
        if (cls == PacketReply::kError) return 1;
        if (cls == PacketReply::kOk) {
            registerImageStale = true;
            return 0;
        }
        // An empty reply: the server does not handle "P"; write the whole set.
    }

    if (registerImageStale && !RefreshRegisterImage()) return 1;
    uint32_t offset = 0;
    if (!Lookup(layout->imageOffsets, request->number, &offset) ||
        registerImage.size() < static_cast<size_t>(offset) + digits.size())
        return 1;
    const std::string kept = registerImage.substr(offset, digits.size());
    registerImage.replace(offset, digits.size(), digits);
    // Registers the server could not read ("x" digits) go back as zeros:
    // servers refuse "x" in a "G" request.
    std::string image = registerImage;
    std::replace(image.begin(), image.end(), 'x', '0');
    if (!Exchange("G" + image).replied()) {
        OutputMessage("DoStoreReg : store reg fail");
        registerImage.replace(offset, kept.size(), kept);
        return 1;
    }
    return 0;
}
