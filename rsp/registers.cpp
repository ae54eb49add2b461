// Register access through the register image ("g"), single writes with "P"
// and the whole-set fallback "G".
#include <string>

#include "platform/output.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"

namespace {

// The first character of a "g" reply: a hex digit, or 'x' for a register the
// server cannot read.
bool StartsRegisterImage(char c) { return HexDigitValue(c) >= 0 || c == 'x'; }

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

bool CGDBServerProtocol::RefreshRegisterImage() {
    putpkt("g", 1);
    if (getpkt(false) < 0 || packet()[0] == 'E') return false;
    // A reply that cannot be a register image belongs to an earlier request.
    while (!StartsRegisterImage(packet()[0]))
        if (getpkt(false) < 0) return false;
    registerImage = packet();
    registerImageStale = false;
    return true;
}

int CGDBServerProtocol::FetchReg(const RdpRegFetch* request) {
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

int CGDBServerProtocol::StoreReg(const RdpRegStore* request) { return DoStoreReg(request); }

int CGDBServerProtocol::DoStoreReg(const RdpRegStore* request) {
    if (!request || !layout) return 1;
    const uint32_t size = layout->registerSize;
    const std::string digits = RegisterDigits(request->value, size);

    if (supportTable[PACKET_P].support != SUPPORT_NO) {
        uint32_t number = 0;
        if (!Lookup(layout->pNumbers, request->number, &number)) return 1;
        const std::string text = "P" + HexNumber(number) + "=" + digits;
        putpkt(text.data(), static_cast<int>(text.size()));
        getpkt(false);
        int cls = PacketOk(packet(), PACKET_P);
        if (cls == REPLY_ERROR) return 1;
        if (cls == REPLY_OK) {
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
    const std::string text = "G" + registerImage;
    putpkt(text.data(), static_cast<int>(text.size()));
    if (getpkt(false) < 0 || packet()[0] == 'E') {
        OutputMessage("DoStoreReg : store reg fail");
        registerImage.replace(offset, kept.size(), kept);
        return 1;
    }
    return 0;
}
