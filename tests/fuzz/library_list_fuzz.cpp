// The library list: the parts of a "qXfer:libraries:read" transfer (the
// input's lines after the first, which is the library name looked for) are
// collected and the document is searched; the whole input is also searched
// as one document, and, for inputs that start with '!', the transfer runs
// through a protocol client whose server sends the lines as replies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "rsp/queries.h"
#include "tests/fuzz/fuzz_link.h"

namespace {

RdpLibraryQuery Query(const std::string& name) {
    RdpLibraryQuery query;
    std::memset(&query, 0x77, sizeof query);
    const size_t n = name.size() < sizeof query.name - 1 ? name.size() : sizeof query.name - 1;
    std::memcpy(query.name, name.data(), n);
    query.name[n] = '\0';
    query.codeAddress = 0xC0DEC0DE;
    query.dataAddress = 0xDADADADA;
    return query;
}

void CheckQuery(const RdpLibraryQuery& query, const std::string& name) {
    // Only the two addresses may change; the name field stays as it was.
    const RdpLibraryQuery original = Query(name);
    FUZZ_CHECK(std::memcmp(query.name, original.name, sizeof query.name) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string whole(reinterpret_cast<const char*>(data), size);
    {
        RdpLibraryQuery query = Query("");
        const int result = FindLibraryAddresses(whole.c_str(), &query);
        FUZZ_CHECK(result == 0 || result == 1);
        CheckQuery(query, "");
        if (result == 1) FUZZ_CHECK(query.codeAddress == 0xC0DEC0DE && query.dataAddress == 0xDADADADA);
    }

    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back().push_back(static_cast<char>(data[i]));
    }
    const std::string name = lines[0].c_str();
    LibraryListCollector collector;
    std::string expected;
    for (size_t i = 1; i < lines.size(); ++i) {
        const char* reply = lines[i].c_str();
        const LibraryListCollector::Step step = collector.Add(reply);
        if (step == LibraryListCollector::Failed) break;
        expected += reply + 1;
        FUZZ_CHECK(collector.text() == expected);
        FUZZ_CHECK(collector.offset() == expected.size());
        if (step == LibraryListCollector::Last) {
            RdpLibraryQuery query = Query(name);
            FindLibraryAddresses(collector.text().c_str(), &query);
            CheckQuery(query, name);
            break;
        }
    }

    if (size > 0 && data[0] == '!') {
        std::vector<std::string> replies = SplitReplies(data + 1, size - 1);
        replies.insert(replies.begin(), "PacketSize=100;qXfer:libraries:read+");
        OpenedClient client(replies);
        if (client.openResult != 0) return 0;
        RdpLibraryQuery query = Query("lib");
        const int result =
            client.protocol.Command(RDP_CMD_LIBRARY_ADDRESS, reinterpret_cast<uintptr_t>(&query), nullptr);
        FUZZ_CHECK(result == 0 || result == 1);
        CheckQuery(query, "lib");
        for (const std::string& frame : WrittenFrames(client.link.written()))
            FUZZ_CHECK(frame.size() + 4 <= static_cast<size_t>(client.protocol.RequestPacketSize()));
    }
    return 0;
}
