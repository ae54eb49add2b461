// The process-local window table that stands for the desktop's top-level
// windows on POSIX (see platform/window.h); window.cpp finds windows in it
// and sends to them, host_window.cpp of the test-support library adds them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/window.h"

namespace plat {

struct WindowEntry {
    std::string className;
    std::string title;
    HostWindow::Callbacks callbacks;
    // One message at a time, like a window thread: serving is set while a
    // callback runs (a condition rather than a timed mutex, which
    // ThreadSanitizer cannot follow).
    std::mutex serveLock;
    std::condition_variable served;
    bool serving = false;
    // The entry's own lock: the closing side may be another copy of this
    // layer (see Windows()), whose synchronisation objects are not ours.
    std::mutex stateLock;
    std::condition_variable stateChanged;
    bool closed = false;

    void MarkClosed() {
        {
            std::lock_guard<std::mutex> lock(stateLock);
            closed = true;
        }
        stateChanged.notify_all();
    }
};

struct WindowTable {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<WindowEntry>> entries;  // by number = creation order
    uintptr_t next = 1;
};

// The table this process shares (see qmx_platform_window_table in window.cpp).
WindowTable& Windows();
// Waits up to timeoutMs (negative: without limit) until the window serves no
// other message and makes it serve this one; false after the time-out.
bool BeginServing(WindowEntry& entry, int timeoutMs);
void EndServing(WindowEntry& entry);
std::shared_ptr<WindowEntry> FindEntry(WindowHandle w);
void RemoveEntry(WindowHandle w);

}  // namespace plat
