// The message channel to the host's output window (a dialog-class window
// titled "ListWin"). Callable from any host thread. Never pass text received
// from outside as the format: use "%s".
//
// The bottom of the driver: every layer may use it; it uses only the
// platform's window lookup. The window of the driver's own process (where
// the IDE keeps it) is preferred over one of another program; a window that
// does not take a message within OUTPUT_MESSAGE_TIMEOUT_MS, or whose thread
// is hung, loses that message and the operation goes on.
#pragma once

#include <cstddef>
#include <cstdint>

// The formatting buffer; the terminating NUL is sent with the text.
constexpr size_t OUTPUT_MESSAGE_BUFFER = 2048;

// How long one message may wait for the output window.
constexpr int OUTPUT_MESSAGE_TIMEOUT_MS = 1000;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void OutputMessage(const char* format, ...);

// Where the texts go instead of the window while a ScopedOutputSink lives
// (tests): the text with its NUL, size = length + 1, as the window gets it.
using OutputSink = void (*)(void* context, const char* text, uint32_t size);

class ScopedOutputSink {
public:
    ScopedOutputSink(OutputSink sink, void* context);
    ~ScopedOutputSink();  // puts back the destination it replaced
    ScopedOutputSink(const ScopedOutputSink&) = delete;
    ScopedOutputSink& operator=(const ScopedOutputSink&) = delete;

private:
    OutputSink previousSink_;
    void* previousContext_;
};
