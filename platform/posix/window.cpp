// Top-level windows on POSIX: the process-local window table.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/posix/window_table.h"
#include "platform/window.h"

namespace plat {

// ---------------------------------------------------------------- windows
//
// The process-local window table. A handle is the entry's number, so a stale
// handle is simply not found.

const char* const kDialogWindowClass = "#32770";

// A driver library loaded at run time carries its own copy of this layer.
// A host program exports this function (qmxhost links with
// --export-dynamic-symbol) so that every copy in the process shares the
// host's table, as every module shares the desktop on Windows. A program
// that does not export it simply keeps one table per copy.
extern "C" __attribute__((visibility("default"))) void* qmx_platform_window_table() {
    static WindowTable table;
    return &table;
}

WindowTable& Windows() {
    // The lookup runs once per copy of this layer, on the first call, and the result is kept.
    // Initialising a function-local static is thread-safe, so threads that race here get the same
    // table.
    static WindowTable* const table = [] {
        using TableFn = void* (*)();
        // RTLD_DEFAULT searches the process's global symbol scope, so an exported function of the
        // host is found ahead of this copy's own, which is the fallback when the search gives
        // null.
        auto shared = reinterpret_cast<TableFn>(dlsym(RTLD_DEFAULT, "qmx_platform_window_table"));
        return static_cast<WindowTable*>(shared ? shared() : qmx_platform_window_table());
    }();
    return *table;
}

// The shared pointer is copied under the table lock, so the entry outlives a RemoveEntry on
// another thread for as long as the caller holds it.
std::shared_ptr<WindowEntry> FindEntry(WindowHandle w) {
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(w));
    return it == t.entries.end() ? nullptr : it->second;
}

void RemoveEntry(WindowHandle w) {
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    t.entries.erase(reinterpret_cast<uintptr_t>(w));
}

// A time-out of 0 tests the flag once without sleeping. After true the caller must call
// EndServing, or later senders stay blocked.
bool BeginServing(WindowEntry& entry, int timeoutMs) {
    std::unique_lock<std::mutex> lock(entry.serveLock);
    const auto idle = [&entry] { return !entry.serving; };
    if (timeoutMs < 0)
        entry.served.wait(lock, idle);
    else if (!entry.served.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle))
        return false;
    entry.serving = true;
    return true;
}

void EndServing(WindowEntry& entry) {
    {
        // The flag changes under the lock so that a waiter cannot miss it between its test and its
        // sleep. Waking one waiter is enough, since only one can serve next.
        std::lock_guard<std::mutex> lock(entry.serveLock);
        entry.serving = false;
    }
    entry.served.notify_one();
}

WindowHandle FindTopLevelWindow(const char* className, const char* title) {
    WindowTable& t = Windows();
    std::lock_guard<std::mutex> lock(t.lock);
    // A null class name or title matches any window. The map is ordered by number, so the lowest
    // matching number wins.
    for (auto& [number, entry] : t.entries)
        if ((!className || entry->className == className) && (!title || entry->title == title))
            return reinterpret_cast<WindowHandle>(number);
    return nullptr;
}

WindowHandle FindOwnTopLevelWindow(const char* className, const char* title) {
    return FindTopLevelWindow(className, title);
}

void EnumTopLevelWindows(const std::function<bool(WindowHandle)>& visit) {
    // The numbers are copied first so that visit runs without the table lock and may call
    // functions that take it, such as GetWindowTitle. A window removed meanwhile is still visited,
    // but its handle is no longer found.
    std::vector<uintptr_t> numbers;
    {
        WindowTable& t = Windows();
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto& entry : t.entries) numbers.push_back(entry.first);
    }
    for (uintptr_t n : numbers)
        if (!visit(reinterpret_cast<WindowHandle>(n))) break;
}

int GetWindowTitle(WindowHandle w, char* buffer, int bufferSize) {
    if (bufferSize <= 0) return 0;
    buffer[0] = '\0';
    auto entry = FindEntry(w);
    if (!entry) return 0;
    // One byte is kept for the NUL: a 10-byte title in a 5-byte buffer gives 4 bytes and returns
    // 4.
    size_t n = std::min(entry->title.size(), static_cast<size_t>(bufferSize - 1));
    std::memcpy(buffer, entry->title.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

bool IsWindowValid(WindowHandle w) { return w && FindEntry(w) != nullptr; }

// Entries stand for windows of this process, so a valid handle always gives its own id.
uint32_t WindowProcessId(WindowHandle w) { return IsWindowValid(w) ? static_cast<uint32_t>(getpid()) : 0; }

void SendCopyData(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size) {
    auto entry = FindEntry(w);
    if (!entry) return;
    BeginServing(*entry, -1);
    // The callback runs on the sender's thread, so the call returns only after it has finished.
    if (entry->callbacks.onCopyData) entry->callbacks.onCopyData(dwData, data, size);
    EndServing(*entry);
}

bool SendCopyDataWithTimeout(WindowHandle w, uintptr_t dwData, const void* data, uint32_t size,
                             int timeoutMs) {
    auto entry = FindEntry(w);
    if (!entry) return false;
    // A negative time-out becomes 0, because BeginServing would take it as no limit. The time-out
    // bounds the wait for the turn, not the callback's run.
    if (!BeginServing(*entry, timeoutMs < 0 ? 0 : timeoutMs)) return false;
    if (entry->callbacks.onCopyData) entry->callbacks.onCopyData(dwData, data, size);
    EndServing(*entry);
    return true;
}

bool SendSysCommandClose(WindowHandle w, int timeoutMs) {
    auto entry = FindEntry(w);
    if (!entry) return false;
    if (!BeginServing(*entry, timeoutMs < 0 ? 0 : timeoutMs)) return false;
    if (entry->callbacks.onClose) entry->callbacks.onClose();
    EndServing(*entry);
    // The entry leaves the table before it is marked closed, so a thread woken by MarkClosed no
    // longer finds the handle. The local shared pointer keeps the entry alive for that last call.
    RemoveEntry(w);
    entry->MarkClosed();
    return true;
}

// The table records no focus or stacking order, so these two calls have nothing to change.
void ActivateWindow(WindowHandle) {}
void BringToForeground(WindowHandle) {}

}  // namespace plat
