/*
 * Turns fuzz input into a server's replies and runs a protocol client against them over an
 * in-memory link. Input is cut into lines, a status answer is slipped in, the texts are framed and
 * the client is opened during construction, so callers look at openResult before going on. A
 * failed check prints its condition and aborts the process.
 */
#include "tests/fuzz/fuzz_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/window.h"

std::vector<std::string> SplitReplies(const uint8_t* data, size_t size) {
    std::vector<std::string> replies(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n')
            replies.emplace_back();
        else if (c != '$' && c != '#')
            replies.back().push_back(c);
    }
    return replies;
}

void FuzzFail(const char* what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}

void InstallMessageSink() {
    // The static initialiser creates the window on the first call and keeps it until the process
    // exits; later calls just repeat the null check.
    static std::unique_ptr<plat::HostWindow> window = [] {
        plat::HostWindow::Callbacks callbacks;
        callbacks.onCopyData = [](uintptr_t, const void* data, uint32_t size) {
            const char* text = static_cast<const char*>(data);
            FUZZ_CHECK(size >= 1);
            FUZZ_CHECK(text[size - 1] == '\0');
            FUZZ_CHECK(std::strlen(text) == size - 1);
        };
        return plat::HostWindow::Create("ListWin", std::move(callbacks));
    }();
    FUZZ_CHECK(window != nullptr);
}

namespace {

// The replies with the answer to the status query "?" of CRDP::Open after
// the first, so that each input's later lines answer the requests they
// were written for.
std::vector<std::string> WithStopReply(std::vector<std::string> replies) {
    replies.insert(replies.begin() + (replies.empty() ? 0 : 1), "S05");
    return replies;
}

}  // namespace

OpenedClient::OpenedClient(const std::vector<std::string>& replies) : link(AckedFrames(WithStopReply(replies))) {
    AttachSerialCell(protocol, &link.cell());
    openResult = protocol.Open(0);
}
