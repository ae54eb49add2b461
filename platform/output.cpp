/*
 * Formats a printf-style text and hands it to a replaceable sink or, when none is set, to the
 * host's output window. One slot, guarded by a mutex, holds the sink. ScopedOutputSink saves the
 * previous one and puts it back, so nested scopes must end in reverse order. OutputMessage copies
 * the slot and releases the lock before delivery, so a sink may itself send a message.
 */
#include "platform/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/window.h"

namespace {

struct SinkSlot {
    std::mutex lock;
    OutputSink sink = nullptr;
    void* context = nullptr;
};

SinkSlot& Slot() {
    static SinkSlot slot;
    return slot;
}

}  // namespace

ScopedOutputSink::ScopedOutputSink(OutputSink sink, void* context) {
    SinkSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.lock);
    previousSink_ = slot.sink;
    previousContext_ = slot.context;
    slot.sink = sink;
    slot.context = context;
}

ScopedOutputSink::~ScopedOutputSink() {
    SinkSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.lock);
    slot.sink = previousSink_;
    slot.context = previousContext_;
}

void OutputMessage(const char* format, ...) {
    OutputSink sink;
    void* context;
    {
        SinkSlot& slot = Slot();
        std::lock_guard<std::mutex> lock(slot.lock);
        sink = slot.sink;
        context = slot.context;
    }
    // Nothing is formatted when nobody listens.
    plat::WindowHandle listWin = nullptr;
    if (!sink) {
        listWin = plat::FindOwnTopLevelWindow(plat::kDialogWindowClass, "ListWin");
        if (!listWin) return;
    }
    char buffer[OUTPUT_MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    // A null format counts as an empty text, which still arrives with size 1.
    int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    va_end(args);
    if (n < 0) return;
    buffer[sizeof buffer - 1] = '\0';
    // A longer text is cut to fit the buffer, NUL included.
    size_t length = std::strlen(buffer);
    // The size is at most 2048 here.
    if (sink)
        sink(context, buffer, static_cast<uint32_t>(length + 1));
    else
        plat::SendCopyDataWithTimeout(listWin, 0, buffer, static_cast<uint32_t>(length + 1),
                                      OUTPUT_MESSAGE_TIMEOUT_MS);
}
