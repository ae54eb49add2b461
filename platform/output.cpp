#include "platform/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/window.h"

void OutputMessage(const char* format, ...) {
    // Nothing is formatted when nobody listens.
    plat::WindowHandle listWin = plat::FindTopLevelWindow(plat::kDialogWindowClass, "ListWin");
    if (!listWin) return;
    char buffer[OUTPUT_MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    va_end(args);
    if (n < 0) return;
    buffer[sizeof buffer - 1] = '\0';
    // A longer text is cut to fit the buffer, NUL included.
    size_t length = std::strlen(buffer);
    plat::SendCopyData(listWin, 0, buffer, static_cast<uint32_t>(length + 1));
}
