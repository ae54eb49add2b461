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

struct PacketRowText {
    const char* name;
    const char* title;
};

const PacketRowText kRows[PACKET_ROWS] = {
    {"vCont", "verbose-resume"},
    {"X", "binary-download"},
    {"qSymbol", "symbol-lookup"},
    {"P", "set-register"},
    {"p", "fetch-register"},
    {"Z0", "software-breakpoint"},
    {"Z1", "hardware-breakpoint"},
    {"Z2", "write-watchpoint"},
    {"Z3", "read-watchpoint"},
    {"Z4", "access-watchpoint"},
    {"qXfer:auxv:read", "read-aux-vector"},
    {"qXfer:libraries:read", "library-info"},
    {"qXfer:memory-map:read", "memory-map"},
    {"qGetTLSAddr", "get-thread-local-storage-address"},
    {"qSupported", "supported-packets"},
};

int32_t SupportFromMode(int32_t mode) {
    if (mode == 1) return SUPPORT_YES;
    if (mode == 2) return SUPPORT_NO;
    return SUPPORT_UNKNOWN;
}

int ReplyClass(const char* reply) {
    switch (ClassifyReply(reply)) {
    case ReplyKind::kEmpty: return REPLY_EMPTY;
    case ReplyKind::kError:
    case ReplyKind::kErrorText: return REPLY_ERROR;
    default: return REPLY_OK;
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
        supportTable[row].name = kRows[row].name;
        supportTable[row].title = kRows[row].title;
        supportTable[row].mode = 0;
        supportTable[row].support = SupportFromMode(supportTable[row].mode);
    }
}

int CGDBServerProtocol::PacketOk(const char* reply, int row) {
    int cls = ReplyClass(reply);
    if (row < 0 || row >= PACKET_ROWS) return cls;
    PacketConfig& config = supportTable[row];
    if (config.support == SUPPORT_UNKNOWN) config.support = cls == REPLY_EMPTY ? SUPPORT_NO : SUPPORT_YES;
    return cls;
}

void CGDBServerProtocol::AssumeDefaultFeatures(const char* why) {
    serverPacketSize = RSP_DEFAULT_PACKET_SIZE;
    packetSize = std::clamp(RSP_DEFAULT_PACKET_SIZE, RSP_MIN_PACKET_SIZE, RSP_MAX_PACKET_SIZE);
    packetBuffer.assign(static_cast<size_t>(packetSize), '\0');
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
        const int cls = PacketOk(outcome.reply, PACKET_QSUPPORTED);
        if (cls == REPLY_EMPTY) {
            AssumeDefaultFeatures("empty reply");
            return true;
        }
        if (cls != REPLY_ERROR) reply = outcome.reply;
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
        int row = QxferRow(name);
        if (row >= 0 && supportTable[row].support == SUPPORT_UNKNOWN) supportTable[row].support = mark;
    }

    if (remembered != 0) {
        serverPacketSize = remembered;
        packetSize = std::clamp(remembered, RSP_MIN_PACKET_SIZE, RSP_MAX_PACKET_SIZE);
        packetBuffer.assign(static_cast<size_t>(packetSize), '\0');
    }
    return true;
}

int32_t CGDBServerProtocol::RequestPacketSize() const {
    int32_t size = packetSize;
    if (serverPacketSize > 0) size = std::min(size, serverPacketSize);
    return std::clamp(size, 1, RSP_MAX_PACKET_SIZE);
}
