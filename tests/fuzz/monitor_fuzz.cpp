// qRcmd replies (console output, "OK", errors, hex text) and the thread and
// section-offset queries, against a server whose replies are the input's
// lines. The monitor output buffer is exactly 1024 bytes; the result is one
// NUL-terminated text in it, or the buffer is untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/fuzz/fuzz_link.h"

// The first byte picks one request and the rest, split into lines, becomes the server's replies.
// The open draws on those replies before the request does, so an input whose open fails ends early
// without testing any request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallMessageSink();
    // Two bytes are the minimum because data[1] is read below as a thread number, besides being
    // the first byte of the replies.
    if (size < 2) return 0;
    const uint8_t kind = data[0] % 8;
    std::vector<std::string> replies = SplitReplies(data + 1, size - 1);
    OpenedClient client(replies);
    if (client.openResult != 0) return 0;
    CGDBServerProtocol& p = client.protocol;

    switch (kind) {
    case RDP_CMD_CURRENT_THREAD: {
        int32_t thread = 7;
        // Unlike the other requests, this one must return 0 whatever the server answers.
        FUZZ_CHECK(p.Command(kind, reinterpret_cast<uintptr_t>(&thread), nullptr) == 0);
        break;
    }
    case RDP_CMD_THREAD_LIST: {
        RdpThreadList list;
        const int result = p.Command(kind, reinterpret_cast<uintptr_t>(&list), nullptr);
        FUZZ_CHECK(result == 0 || result == 1);
        FUZZ_CHECK(list.size() <= 1024);
        for (int32_t t : list) FUZZ_CHECK(t != 0);
        break;
    }
    case RDP_CMD_SECTION_OFFSETS: {
        RdpSectionOffsets offsets{1, 2, 3};
        const int result = p.Command(kind, reinterpret_cast<uintptr_t>(&offsets), nullptr);
        FUZZ_CHECK(result == 0 || result == 1);
        break;
    }
    case RDP_CMD_THREAD_ALIVE:
    case RDP_CMD_SET_THREAD: {
        // The subtraction reaches zero and negative thread numbers: a byte of 3 gives 0, and 2
        // wraps around to the bit pattern of -1.
        const int result = p.Command(kind, static_cast<uintptr_t>(data[1]) - 3, nullptr);
        FUZZ_CHECK(result == 0 || result == 1);
        break;
    }
    default: {
        std::unique_ptr<char[]> output(new char[RDP_MONITOR_OUTPUT_SIZE]);
        // The fill is not zero, so a NUL found afterwards must have been written by the call.
        std::memset(output.get(), 0x55, RDP_MONITOR_OUTPUT_SIZE);
        const char* command = kind == 7 ? "" : "reset";
        const int result = p.Command(RDP_CMD_MONITOR, reinterpret_cast<uintptr_t>(command), output.get());
        FUZZ_CHECK(result == 0 || result == 1);
        bool untouched = true;
        for (int i = 0; i < RDP_MONITOR_OUTPUT_SIZE; ++i) untouched = untouched && output[i] == 0x55;
        // A failed command may not leave partial output behind; a successful one may write
        // nothing.
        if (result == 1)
            FUZZ_CHECK(untouched);
        else
            FUZZ_CHECK(untouched || std::memchr(output.get(), '\0', RDP_MONITOR_OUTPUT_SIZE) != nullptr);
        break;
    }
    }
    return 0;
}
