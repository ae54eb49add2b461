// The message channel to the host's output window (a dialog-class window
// titled "ListWin"). Callable from any host thread. Never pass text received
// from outside as the format: use "%s".
#pragma once

#include <cstddef>

// The formatting buffer; the terminating NUL is sent with the text.
constexpr size_t OUTPUT_MESSAGE_BUFFER = 2048;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void OutputMessage(const char* format, ...);
