#include "tests/fuzz/fuzz_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/window.h"
#include "rsp/encoding.h"

int MemoryTransport::Write(const void* data, int length) {
    if (length > 0) written.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return 0;
}

void MemoryTransport::GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) {
    if (readEvent) *readEvent = nullptr;
    if (exceptEvent) *exceptEvent = nullptr;
}

MemoryLink::MemoryLink(const void* data, size_t size) {
    cell_.serial = std::make_unique<CSerial>();
    CSerial& serial = *cell_.serial;
    auto transport = std::make_unique<MemoryTransport>();
    transport_ = transport.get();
    transport->owner = &serial;
    serial.transport = std::move(transport);
    // The objects the reader would create; Read needs them to exist.
    serial.dataReady = plat::Semaphore::Create(0, 1);
    serial.readCancel = plat::Event::Create(true, false);
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const int chunk = static_cast<int>(size < 511 ? size : 511);
        serial.PushChunk(bytes, chunk);
        bytes += chunk;
        size -= static_cast<size_t>(chunk);
    }
    serial.EndOfStream();
}

std::string Frame(const std::string& data) {
    uint8_t sum = 0;
    for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return "$" + data + "#" + HexFixed(sum, 2);
}

std::string AckedFrames(const std::vector<std::string>& replies) {
    std::string out;
    for (const std::string& reply : replies) out += "+" + Frame(reply);
    return out;
}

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

std::vector<std::string> WrittenFrames(const std::string& written) {
    std::vector<std::string> frames;
    size_t pos = 0;
    for (;;) {
        size_t start = written.find('$', pos);
        if (start == std::string::npos) break;
        size_t end = written.find('#', start + 1);
        if (end == std::string::npos) break;
        frames.push_back(written.substr(start + 1, end - start - 1));
        pos = end + 1;
    }
    return frames;
}

void FuzzFail(const char* what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}

void InstallMessageSink() {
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

OpenedClient::OpenedClient(const std::vector<std::string>& replies) : link(AckedFrames(replies)) {
    protocol.SetTransportHolder(&link.cell());
    openResult = protocol.Open(0);
}
