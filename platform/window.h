// Top-level windows: finding them, reading their titles, and the two messages
// the driver sends (copy-data and the system close command).
//
// On Windows these are real windows. POSIX has no top-level windows, so this
// layer keeps a process-local window table instead: a program (qmxhost, a
// test) creates its windows with HostWindow, and the find / enumerate / send
// functions see exactly the windows of that table, in creation order. Windows
// of other processes are not visible there. A library loaded at run time
// (the driver inside qmxhost) shares the table of a program that exports it,
// as qmxhost does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

using WindowHandle = void*;  // HWND on Windows, a table entry on POSIX

// The class of dialog windows ("#32770" on Windows).
extern const char* const kDialogWindowClass;

// The first top-level window with this class and exactly this title, or null.
WindowHandle FindTopLevelWindow(const char* className, const char* title);

// Like FindTopLevelWindow, but a window of this process comes first: the
// first one of this process when there is one, else the first of any
// process. (POSIX: the table holds this process's windows only.)
WindowHandle FindOwnTopLevelWindow(const char* className, const char* title);

// Calls visit for every top-level window in the system's enumeration order
// until it returns false.
void EnumTopLevelWindows(const std::function<bool(WindowHandle)>& visit);

// Copies at most bufferSize - 1 bytes of the title (code page 936 on
// Windows, whatever the system's ANSI code page) and a NUL; returns the
// number of bytes copied.
int GetWindowTitle(WindowHandle w, char* buffer, int bufferSize);

bool IsWindowValid(WindowHandle w);

// The process that owns the window; 0 for a window that is gone. (POSIX:
// the table holds this process's windows only.)
uint32_t WindowProcessId(WindowHandle w);

// WM_COPYDATA with wParam 0 (no sender), synchronous.
void SendCopyData(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size);

// The same, but gives up when the window has not taken the message within
// timeoutMs, and at once when its thread is hung (Windows: SendMessageTimeout
// with SMTO_ABORTIFHUNG | SMTO_BLOCK; POSIX: when the window is still busy
// with another message after timeoutMs). False when the message was dropped.
bool SendCopyDataWithTimeout(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size,
                             int timeoutMs);

// WM_SYSCOMMAND / SC_CLOSE / lParam 0, synchronous but bounded like
// SendCopyDataWithTimeout: false when the window did not take it within
// timeoutMs (or its thread is hung, or the window is gone).
bool SendSysCommandClose(WindowHandle w, int timeoutMs);

// Restores, raises and activates a window (the settings page's server button).
void ActivateWindow(WindowHandle w);
void BringToForeground(WindowHandle w);

// A top-level dialog-class window owned by this process and served by its own
// message-loop thread. Callbacks run on that thread.
class HostWindow {
public:
    struct Callbacks {
        std::function<void(uintptr_t dwData, const void* data, uint32_t size)> onCopyData;
        // The system close command; the window is destroyed after the callback.
        std::function<void()> onClose;
    };
    // Null when the window or its thread cannot be made; *systemError (when
    // given) then holds the system's error code (0 when it gave none).
    static std::unique_ptr<HostWindow> Create(const std::string& title, Callbacks callbacks,
                                              uint32_t* systemError = nullptr);
    virtual ~HostWindow() = default;
    virtual WindowHandle handle() const = 0;
    // True once the window was closed (by the close command or destruction).
    virtual bool closed() const = 0;
    // Blocks until the window is closed.
    virtual void WaitClosed() = 0;
};

}  // namespace plat
