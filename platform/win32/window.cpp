// Top-level windows on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/win32/cp936.h"
#include "platform/window.h"

namespace plat {

// ---------------------------------------------------------------- windows

const char* const kDialogWindowClass = "#32770";

WindowHandle FindTopLevelWindow(const char* className, const char* title) {
    // A null class or title matches any.
    return FindWindowA(className, title);
}

WindowHandle FindOwnTopLevelWindow(const char* className, const char* title) {
    const DWORD self = GetCurrentProcessId();
    // FindWindowExA over the top-level windows matches exactly as FindWindowA.
    for (HWND w = FindWindowExA(nullptr, nullptr, className, title); w;
         w = FindWindowExA(nullptr, w, className, title)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == self) return w;
    }
    // No match belongs to this process, so the first one of any process is taken, or null when
    // there is none.
    return FindWindowA(className, title);
}

namespace {
// The context is the address of the caller's std::function. It stays valid because EnumWindows
// makes all its callbacks before it returns; returning FALSE ends the enumeration.
BOOL CALLBACK EnumVisit(HWND w, LPARAM context) {
    auto* visit = reinterpret_cast<const std::function<bool(WindowHandle)>*>(context);
    return (*visit)(w) ? TRUE : FALSE;
}
}  // namespace

void EnumTopLevelWindows(const std::function<bool(WindowHandle)>& visit) {
    EnumWindows(EnumVisit, reinterpret_cast<LPARAM>(&visit));
}

int GetWindowTitle(WindowHandle w, char* buffer, int bufferSize) {
    if (bufferSize <= 0) return 0;
    // Terminated first, so that the early return below leaves an empty string in the buffer.
    buffer[0] = '\0';
    // Every character takes at most two code page 936 bytes, so this many
    // UTF-16 units always fill the buffer.
    std::vector<wchar_t> wide(static_cast<size_t>(bufferSize), L'\0');
    // The count passed includes the NUL, so at most bufferSize - 1 units come back.
    const int units = GetWindowTextW(static_cast<HWND>(w), wide.data(), bufferSize);
    if (units <= 0) return 0;
    const std::string title = NarrowToCp936(std::wstring(wide.data(), static_cast<size_t>(units)));
    // Narrowing can double the length: with bufferSize 8, 7 units may become 14 bytes, of which 7
    // are copied and the last place is kept for the NUL.
    const size_t n = std::min(title.size(), static_cast<size_t>(bufferSize - 1));
    std::memcpy(buffer, title.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

bool IsWindowValid(WindowHandle w) { return w && IsWindow(static_cast<HWND>(w)); }

uint32_t WindowProcessId(WindowHandle w) {
    DWORD owner = 0;
    // The window can vanish between the two calls, so the result of the second is tested as well.
    if (!IsWindowValid(w) || !GetWindowThreadProcessId(static_cast<HWND>(w), &owner)) return 0;
    return owner;
}

void SendCopyData(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size) {
    COPYDATASTRUCT cds;
    cds.dwData = dwData;
    cds.cbData = size;
    cds.lpData = const_cast<void*>(data);
    // Returns only after the receiver has handled the message, so cds and the data need to live no
    // longer than this call.
    SendMessageA(static_cast<HWND>(w), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
}

bool SendCopyDataWithTimeout(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size,
                             int timeoutMs) {
    COPYDATASTRUCT cds;
    cds.dwData = dwData;
    cds.cbData = size;
    cds.lpData = const_cast<void*>(data);
    DWORD_PTR result = 0;
    // SMTO_BLOCK keeps this thread from handling messages sent to it while it waits. A negative
    // timeout is passed as 0. The return value tells only whether the message was processed in
    // time; the receiver's own answer in result is dropped.
    return SendMessageTimeoutA(static_cast<HWND>(w), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                               SMTO_ABORTIFHUNG | SMTO_BLOCK, timeoutMs < 0 ? 0 : static_cast<UINT>(timeoutMs),
                               &result) != 0;
}

bool SendSysCommandClose(WindowHandle w, int timeoutMs) {
    // Not SMTO_BLOCK: a server that sends a message back to this thread
    // while it closes gets its answer, as with a plain SendMessage.
    DWORD_PTR result = 0;
    // True means the command was processed in time, not that the window is gone: a window
    // procedure may decline to close.
    return SendMessageTimeoutW(static_cast<HWND>(w), WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                               timeoutMs < 0 ? 0 : static_cast<UINT>(timeoutMs), &result) != 0;
}

void ActivateWindow(WindowHandle w) {
    HWND h = static_cast<HWND>(w);
    // Restored first, so that a minimized window is visible when it comes to the foreground.
    ShowWindow(h, SW_RESTORE);
    SetForegroundWindow(h);
    // Affects only a window attached to the calling thread's message queue; for others the call
    // above does the work.
    SetActiveWindow(h);
}

void BringToForeground(WindowHandle w) { SetForegroundWindow(static_cast<HWND>(w)); }

}  // namespace plat
