// Threads, section offsets and the library list: the query kinds of
// CRDP::Command.
#include "rsp/queries.h"

#include <cstring>
#include <tinyxml.h>

#include "platform/output.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"

namespace {

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The magnitude of a thread number as the unsigned value the requests carry
// (also right for INT32_MIN).
uint32_t Magnitude(int32_t thread) {
    uint32_t bits = static_cast<uint32_t>(thread);
    return thread < 0 ? 0u - bits : bits;
}

// Hex digits at *text, advancing past them; false when there is none.
// Only the low 32 bits of a longer number are kept.
bool ReadHex(const char** text, uint32_t* value) {
    const char* p = *text;
    uint32_t v = 0;
    int digit;
    while ((digit = HexDigitValue(*p)) >= 0) {
        v = (v << 4) | static_cast<uint32_t>(digit);
        ++p;
    }
    if (p == *text) return false;
    *text = p;
    *value = v;
    return true;
}

// "label" and its hex digits at *text (no digits count as 0).
bool ReadLabelled(const char** text, const char* label, uint32_t* value) {
    if (!StartsWith(*text, label)) return false;
    *text += std::strlen(label);
    *value = 0;
    ReadHex(text, value);
    return true;
}

int32_t ThreadArgument(uintptr_t argument) {
    return static_cast<int32_t>(static_cast<uint32_t>(argument));
}

// The caller's name up to its NUL, never beyond the field.
std::string QueryName(const RdpLibraryQuery& query) {
    return std::string(query.name, strnlen(query.name, sizeof query.name));
}

}  // namespace

std::string ThreadAliveRequest(int32_t thread) {
    return std::string(thread < 0 ? "T-" : "T") + HexFixed(Magnitude(thread), 8);
}

std::string SetThreadRequest(int32_t thread) {
    if (thread == RDP_NO_THREAD) return "Hg0";
    if (thread < 0) return "Hg-" + HexNumber(Magnitude(thread));
    return "Hg" + HexNumber(static_cast<uint32_t>(thread));
}

std::string LibraryReadRequest(uint32_t offset, uint32_t length) {
    return "qXfer:libraries:read::" + HexNumber(offset) + "," + HexNumber(length);
}

bool IsOkReply(const char* reply) { return StartsWith(reply, "OK"); }

bool ParseCurrentThreadReply(const char* reply, int32_t* thread) {
    if (!StartsWith(reply, "QC")) return false;
    const char* p = reply + 2;
    uint32_t value;
    if (!ReadHex(&p, &value)) return false;
    *thread = static_cast<int32_t>(value);
    return true;
}

bool AppendThreadListPart(const char* numbers, RdpThreadList* list, size_t limit) {
    const char* p = numbers;
    for (;;) {
        uint32_t value;
        if (!ReadHex(&p, &value)) return true;
        if (value != 0) {
            if (list->size() >= limit) return false;
            list->push_back(static_cast<int32_t>(value));
        }
        if (*p != ',') return true;
        ++p;
    }
}

OffsetsResult ParseSectionOffsets(const char* reply, RdpSectionOffsets* offsets) {
    if (reply[0] == '\0') return OffsetsResult::Empty;
    if (reply[0] == 'E') return OffsetsResult::Error;
    *offsets = RdpSectionOffsets{0, 0, 0};
    const char* p = reply;
    if (!ReadLabelled(&p, "Text=", &offsets->text)) return OffsetsResult::Wrong;
    if (!ReadLabelled(&p, ";Data=", &offsets->data)) return OffsetsResult::Wrong;
    if (!ReadLabelled(&p, ";Bss=", &offsets->bss)) return OffsetsResult::Wrong;
    return OffsetsResult::Understood;
}

bool ParseHexPrefixed(const char* text, uint32_t* value) {
    if (!StartsWith(text, "0x")) return false;
    const char* p = text + 2;
    return ReadHex(&p, value);
}

LibraryListCollector::Step LibraryListCollector::Add(const char* reply) {
    const char kind = reply[0];
    if (kind != 'm' && kind != 'l') return Failed;
    const char* data = reply + 1;
    const size_t length = std::strlen(data);
    if (kind == 'm' && length == 0) return Failed;
    if (length > LIBRARY_LIST_MAX_TEXT - text_.size()) return Failed;
    text_.append(data, length);
    return kind == 'm' ? More : Last;
}

// The XML parser recurses once per nesting level, so a server could exhaust
// the stack with a deeply nested text; a library list nests three levels.
// The scan over-counts rather than under-counts (comments and markup inside
// them count as elements).
bool NestingWithinLimit(const char* xml) {
    int depth = 0;
    for (const char* p = xml; *p; ++p) {
        if (p[0] == '<' && p[1] == '/') {
            --depth;
        } else if (p[0] == '<') {
            if (++depth > LIBRARY_LIST_MAX_DEPTH) return false;
        } else if (p[0] == '/' && p[1] == '>') {
            --depth;
        }
    }
    return true;
}

int FindLibraryAddresses(const char* xml, RdpLibraryQuery* query) {
    if (!NestingWithinLimit(xml)) return 1;
    TiXmlDocument document;
    document.Parse(xml, nullptr, TIXML_ENCODING_LEGACY);
    if (document.Error()) return 1;
    TiXmlNode* list = document.FirstChild("library-list");
    if (list == nullptr) return 1;

    const std::string name = QueryName(*query);
    bool codeFound = false;
    bool dataFound = false;
    for (TiXmlElement* library = list->FirstChildElement(); library != nullptr;
         library = library->NextSiblingElement()) {
        const TiXmlAttribute* nameAttribute = library->FirstAttribute();
        if (nameAttribute == nullptr) continue;
        if (std::strstr(nameAttribute->Value(), name.c_str()) == nullptr) continue;
        const TiXmlElement* segment = library->FirstChildElement();
        if (segment == nullptr) continue;
        const TiXmlAttribute* address = segment->FirstAttribute();
        if (address == nullptr) continue;
        const TiXmlAttribute* flagsAttribute = address->Next();
        if (flagsAttribute == nullptr) continue;

        uint32_t flags = 0;
        if (!ParseHexPrefixed(flagsAttribute->Value(), &flags)) flags = 0;
        if (!codeFound && (flags & 0x4) != 0) {
            ParseHexPrefixed(address->Value(), &query->codeAddress);
            codeFound = true;
        } else if (!dataFound && (flags & 0x2) != 0) {
            ParseHexPrefixed(address->Value(), &query->dataAddress);
            dataFound = true;
        }
        if (codeFound && dataFound) break;
    }
    return 0;
}

// ---- the exchanges

namespace {

// The reply text of a request; one that did not come reads as an empty
// text, which no query accepts.
const char* Ask(CGDBServerProtocol& protocol, const std::string& request) {
    return protocol.Exchange(request).reply;
}

int CurrentThread(CGDBServerProtocol& protocol, int32_t* thread) {
    ParseCurrentThreadReply(Ask(protocol, "qC"), thread);
    return 0;
}

int ThreadAlive(CGDBServerProtocol& protocol, int32_t thread) {
    return IsOkReply(Ask(protocol, ThreadAliveRequest(thread))) ? 0 : 1;
}

int SetThread(CGDBServerProtocol& protocol, int32_t thread) {
    if (!IsOkReply(Ask(protocol, SetThreadRequest(thread)))) return 1;
    // The caller's choice holds for the registers until the next stop.
    protocol.NoteSelectedThread(thread);
    return 0;
}

// Appends until the first reply that is not "m". A server that never stops
// answering "m" ends the query in a failure at the limits.
int ThreadList(CGDBServerProtocol& protocol, RdpThreadList* list) {
    const size_t limit = list->size() + THREAD_LIST_MAX_THREADS;
    const char* reply = Ask(protocol, "qfThreadInfo");
    for (size_t replies = 0; reply[0] == 'm'; ++replies) {
        if (replies == THREAD_LIST_MAX_REPLIES) return 1;
        if (!AppendThreadListPart(reply + 1, list, limit)) return 1;
        reply = Ask(protocol, "qsThreadInfo");
    }
    return 0;
}

int SectionOffsets(CGDBServerProtocol& protocol, RdpSectionOffsets* offsets) {
    const char* reply = Ask(protocol, "qOffsets");
    switch (ParseSectionOffsets(reply, offsets)) {
    case OffsetsResult::Understood:
        return 0;
    case OffsetsResult::Empty:
        return 1;
    case OffsetsResult::Error:
        OutputMessage("Remote failure reply: %s", reply);
        return 1;
    case OffsetsResult::Wrong:
        break;
    }
    OutputMessage("Get Offsets Wrong");
    return 1;
}

// One "qXfer:libraries:read" request for the data from offset on, asking
// for as much as a reply of the current packet size can carry. A request
// that does not fit the server's packet size is refused by the exchange.
ExchangeOutcome ReadLibraryPart(CGDBServerProtocol& protocol, uint32_t offset) {
    const int32_t size = protocol.RequestPacketSize();
    return protocol.Exchange(LibraryReadRequest(offset, static_cast<uint32_t>(size > 5 ? size - 5 : 1)));
}

int LibraryAddress(CGDBServerProtocol& protocol, RdpLibraryQuery* query) {
    if (protocol.Support(PACKET_QXFER_LIBRARIES) != SUPPORT_YES) return 1;
    LibraryListCollector collector;
    for (;;) {
        const ExchangeOutcome outcome = ReadLibraryPart(protocol, collector.offset());
        if (!outcome.answered()) return 1;
        if (protocol.PacketOk(outcome.reply, PACKET_QXFER_LIBRARIES) != PacketReply::kOk) return 1;
        switch (collector.Add(outcome.reply)) {
        case LibraryListCollector::More:
            continue;
        case LibraryListCollector::Failed:
            return 1;
        case LibraryListCollector::Last:
            return FindLibraryAddresses(collector.text().c_str(), query);
        }
    }
}

}  // namespace

int CGDBServerProtocol::QueryCommand(uint32_t kind, uintptr_t argument) {
    switch (kind) {
    case RDP_CMD_THREAD_ALIVE:
        return ThreadAlive(*this, ThreadArgument(argument));
    case RDP_CMD_SET_THREAD:
        return SetThread(*this, ThreadArgument(argument));
    default:
        break;
    }
    // The other kinds carry a pointer to the caller's record.
    if (argument == 0) return 1;
    switch (kind) {
    case RDP_CMD_CURRENT_THREAD:
        return CurrentThread(*this, reinterpret_cast<int32_t*>(argument));
    case RDP_CMD_THREAD_LIST:
        return ThreadList(*this, reinterpret_cast<RdpThreadList*>(argument));
    case RDP_CMD_SECTION_OFFSETS:
        return SectionOffsets(*this, reinterpret_cast<RdpSectionOffsets*>(argument));
    case RDP_CMD_LIBRARY_ADDRESS:
        return LibraryAddress(*this, reinterpret_cast<RdpLibraryQuery*>(argument));
    default:
        return 1;
    }
}
