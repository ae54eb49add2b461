// The packet support table, reply classification and the qSupported
// exchange.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/reply.h"

namespace {

const char* const kRowNames[PACKET_ROWS] = {
    "vCont",           "X",   "qSymbol", "P", "p", "Z0", "Z1", "Z2", "Z3", "Z4", "qXfer:auxv:read",
    "qXfer:libraries:read", "qXfer:memory-map:read", "qGetTLSAddr", "qSupported",
};

PacketReply ReplyClass(const char* reply) {
    switch (ClassifyReply(reply)) {
    case ReplyKind::kEmpty: return PacketReply::kEmpty;
    case ReplyKind::kError:
    case ReplyKind::kErrorText: return PacketReply::kError;
    default: return PacketReply::kOk;
    }
}

// The value of "PacketSize": a hexadecimal number with an optional sign and
// "0x" prefix, read whole. Returns the size to remember, 0 when the text is
// not entirely a non-negative number. Values past the 32-bit range saturate.
int32_t ParsePacketSize(const std::string& value) {
    size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    // "0x" counts as a prefix only when a digit follows, as strtol reads it.
    if ((value.compare(i, 2, "0x") == 0 || value.compare(i, 2, "0X") == 0) && i + 2 < value.size() &&
        HexDigitValue(value[i + 2]) >= 0)
        i += 2;
    if (i >= value.size()) return 0;
    int64_t number = 0;
    for (; i < value.size(); ++i) {
        int digit = HexDigitValue(value[i]);
        if (digit < 0) return 0;
        number = std::min<int64_t>(number * 16 + digit, INT32_MAX);
    }
    if (negative && number != 0) return 0;
    return static_cast<int32_t>(number);
}

int QxferRow(const std::string& name) {
    if (name == "qXfer:auxv:read") return PACKET_QXFER_AUXV;
    if (name == "qXfer:libraries:read") return PACKET_QXFER_LIBRARIES;
    if (name == "qXfer:memory-map:read") return PACKET_QXFER_MEMORY_MAP;
    return -1;
}

}  // namespace

void CGDBServerProtocol::InitSupportTable() {
    for (int row = 0; row < PACKET_ROWS; ++row) {
        supportTable[row].name = kRowNames[row];
        supportTable[row].support = SUPPORT_UNKNOWN;
    }
}

PacketReply CGDBServerProtocol::PacketOk(const char* reply, int row) {
    const PacketReply cls = ReplyClass(reply);
    if (row < 0 || row >= PACKET_ROWS) return cls;
    PacketConfig& config = supportTable[row];
    if (config.support == SUPPORT_UNKNOWN) config.support = cls == PacketReply::kEmpty ? SUPPORT_NO : SUPPORT_YES;
    return cls;
}

bool CGDBServerProtocol::QuerySupported() {
    std::string reply;
    if (supportTable[PACKET_QSUPPORTED].support != SUPPORT_NO) {
        // No answer, or an empty one, fails the connection; an error reply
        // counts as a server that announces nothing.
        const ExchangeOutcome outcome = Exchange("qSupported");
        if (!outcome.answered() || outcome.status == ExchangeStatus::kEmptyReply) return false;
        if (PacketOk(outcome.reply, PACKET_QSUPPORTED) != PacketReply::kError) reply = outcome.reply;
    }
    if (reply.empty()) return true;

    int32_t remembered = 0;
    size_t begin = 0;
    while (begin <= reply.size()) {
        size_t end = reply.find(';', begin);
        if (end == std::string::npos) end = reply.size();
        std::string item = reply.substr(begin, end - begin);
        begin = end + 1;
        if (item.empty()) continue;

        std::string name;
        std::string value;
        bool hasValue = false;
        int32_t mark;
        size_t equals = item.find('=');
        if (equals != std::string::npos) {
            name = item.substr(0, equals);
            value = item.substr(equals + 1);
            hasValue = true;
            mark = SUPPORT_YES;
        } else {
            char last = item.back();
            if (last == '+')
                mark = SUPPORT_YES;
            else if (last == '-')
                mark = SUPPORT_NO;
            else if (last == '?')
                mark = SUPPORT_UNKNOWN;
            else
                continue;
            name = item.substr(0, item.size() - 1);
        }

        if (name == "PacketSize") {
            if (mark == SUPPORT_YES && hasValue) remembered = ParsePacketSize(value);
            continue;
        }
        if (name == "qXfer:features:read") {
            featuresOffered = mark == SUPPORT_YES;
            continue;
        }
        if (name == "QStartNoAckMode") {
            noAckOffered = mark == SUPPORT_YES;
            continue;
        }
        int row = QxferRow(name);
        if (row >= 0 && supportTable[row].support == SUPPORT_UNKNOWN) supportTable[row].support = mark;
    }

    if (remembered != 0) {
        channel_.SetServerPacketSize(remembered);
        channel_.SetPacketSize(remembered);
    }
    return true;
}

int32_t CGDBServerProtocol::RequestPacketSize() const {
    int32_t size = channel_.PacketSize();
    if (channel_.ServerPacketSize() > 0) size = std::min(size, channel_.ServerPacketSize());
    return std::clamp(size, 1, RSP_MAX_PACKET_SIZE);
}
