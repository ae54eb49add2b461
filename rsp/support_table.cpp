// The packet support table, reply classification and the qSupported
// exchange.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/output.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/reply.h"

const char RSP_SUPPORTED_REQUEST[] = "qSupported:swbreak+;hwbreak+;xmlRegisters=arm;vContSupported+";

namespace {

// Of a reply shown in a message, at most this many characters.
constexpr size_t kShownReplyLength = 40;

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

// An item in the form of a feature: "name=value", or a name marked '+',
// '-' or '?'.
bool IsFeatureItem(const std::string& item) {
    if (item.size() < 2) return false;
    if (item.find('=') != std::string::npos) return item.front() != '=';
    const char mark = item.back();
    return mark == '+' || mark == '-' || mark == '?';
}

// A reply without a single item in that form is no feature list: whatever
// the server meant, it announced nothing.
bool HoldsFeatures(const std::string& reply) {
    size_t begin = 0;
    while (begin <= reply.size()) {
        size_t end = reply.find(';', begin);
        if (end == std::string::npos) end = reply.size();
        if (IsFeatureItem(reply.substr(begin, end - begin))) return true;
        begin = end + 1;
    }
    return false;
}

// The reply as a message shows it: printable characters only, cut short.
std::string Shown(const std::string& reply) {
    std::string shown;
    for (char c : reply.substr(0, kShownReplyLength)) shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    if (reply.size() > kShownReplyLength) shown += "...";
    return shown;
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

void CGDBServerProtocol::AssumeDefaultFeatures(const char* why) {
    channel_.SetServerPacketSize(RSP_DEFAULT_PACKET_SIZE);
    channel_.SetPacketSize(RSP_DEFAULT_PACKET_SIZE);
    OutputMessage("qSupported: %s; assuming GDB's defaults: packets of at most %d bytes, no optional features",
                  why, static_cast<int>(RSP_DEFAULT_PACKET_SIZE));
}

bool CGDBServerProtocol::QuerySupported() {
    std::string reply;
    if (supportTable[PACKET_QSUPPORTED].support != SUPPORT_NO) {
        // No answer fails the connection. An empty reply is the server's
        // word that it does not know the request (some stubs answer every
        // qSupported so): GDB then goes on with its defaults, and so does
        // this client. An error reply counts as a server that announces
        // nothing.
        const ExchangeOutcome outcome = Exchange(RSP_SUPPORTED_REQUEST);
        if (!outcome.answered()) return false;
        const PacketReply cls = PacketOk(outcome.reply, PACKET_QSUPPORTED);
        if (cls == PacketReply::kEmpty) {
            AssumeDefaultFeatures("empty reply");
            return true;
        }
        if (cls != PacketReply::kError) reply = outcome.reply;
    }
    if (reply.empty()) return true;
    if (!HoldsFeatures(reply)) {
        AssumeDefaultFeatures(("reply \"" + Shown(reply) + "\" is no feature list").c_str());
        return true;
    }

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
    // A stub that does not say how much it takes in is given one request at
    // a time: some read a fixed buffer's worth and take what does not fit
    // for garbage (mGBA's answers it with a '-' for every byte).
    pipeline_.SetServerSaysWhatItTakes(remembered != 0);
    return true;
}

int32_t CGDBServerProtocol::RequestPacketSize() const {
    int32_t size = channel_.PacketSize();
    if (channel_.ServerPacketSize() > 0) size = std::min(size, channel_.ServerPacketSize());
    return std::clamp(size, 1, RSP_MAX_PACKET_SIZE);
}
