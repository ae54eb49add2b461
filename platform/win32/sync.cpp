// Threads and synchronisation objects on Windows: thin wrappers over the real
// API. A thread holds a reference to the module whose code it runs from its
// start and ends with FreeLibraryAndExitThread on it (docs/threads.md).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <process.h>

#include "platform/library.h"
#include "platform/sync.h"

namespace plat {

// ---------------------------------------------------------------- handles

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Close();
        h_ = other.h_;
        other.h_ = nullptr;
    }
    return *this;
}

void Handle::Close() {
    if (h_) {
        CloseHandle(static_cast<HANDLE>(h_));
        h_ = nullptr;
    }
}

Event Event::Create(bool manualReset, bool initiallySignalled) {
    return Event(CreateEventA(nullptr, manualReset, initiallySignalled, nullptr));
}

bool Event::Set() const { return h_ && SetEvent(static_cast<HANDLE>(h_)); }
bool Event::Reset() const { return h_ && ResetEvent(static_cast<HANDLE>(h_)); }

Semaphore Semaphore::Create(long initialCount, long maximumCount) {
    return Semaphore(CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr));
}

bool Semaphore::Release(long count) const {
    return h_ && ReleaseSemaphore(static_cast<HANDLE>(h_), count, nullptr);
}

namespace {

// What a thread starts with. It holds the thread's own reference to the
// module whose code it runs, taken by the creator (which runs that code
// itself, so the module is surely loaded) before the thread exists.
struct ThreadStart {
    ThreadFunction fn;
    void* arg;
    HMODULE module;
};

unsigned __stdcall ThreadTrampoline(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    const unsigned code = start.fn(start.arg);
    // The reference goes in the system's code, which then ends the thread:
    // nothing of the module runs after it, even when it was the last one
    // and the module is unloaded right here.
    if (start.module) FreeLibraryAndExitThread(start.module, code);
    return code;
}

}  // namespace

Thread Thread::Create(ThreadFunction fn, void* arg, bool suspended) {
    ModuleReference module = ModuleReference::ForThisModule();
    auto* start = new ThreadStart{fn, arg, static_cast<HMODULE>(module.Detach())};
    uintptr_t h = _beginthreadex(nullptr, 0, ThreadTrampoline, start,
                                 suspended ? CREATE_SUSPENDED : 0, nullptr);
    if (!h) {
        // Still the creator's call: released here, it never unmaps the
        // module.
        if (start->module) FreeLibrary(start->module);
        delete start;
    }
    return Thread(reinterpret_cast<void*>(h));
}

// A thread releases its reference in its own end, in the system's code: at
// the process's exit the threads are gone before the static state goes, and
// at the library's unload there are none.
void KeepModuleReferencesFromNowOn() {}

bool Thread::Resume() const { return h_ && ResumeThread(static_cast<HANDLE>(h_)) != (DWORD)-1; }

static DWORD ToWin32Timeout(int timeoutMs) {
    return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

int WaitOne(const Handle& h, int timeoutMs) {
    if (!h) return kWaitFailed;
    DWORD r = WaitForSingleObject(static_cast<HANDLE>(h.raw()), ToWin32Timeout(timeoutMs));
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_TIMEOUT) return kWaitTimeout;
    return kWaitFailed;
}

int WaitAny(const Handle* const* handles, int count, int timeoutMs) {
    if (count <= 0 || count > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
    HANDLE raw[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < count; ++i) {
        if (!*handles[i]) return kWaitFailed;
        raw[i] = static_cast<HANDLE>(handles[i]->raw());
    }
    DWORD r = WaitForMultipleObjects(count, raw, FALSE, ToWin32Timeout(timeoutMs));
    if (r < WAIT_OBJECT_0 + count) return static_cast<int>(r - WAIT_OBJECT_0);
    if (r == WAIT_TIMEOUT) return kWaitTimeout;
    return kWaitFailed;
}

static_assert(sizeof(CRITICAL_SECTION) <= 48, "critical section storage too small");

CriticalSection::CriticalSection() {
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
CriticalSection::~CriticalSection() {
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
void CriticalSection::Enter() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void CriticalSection::Leave() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void SleepMs(unsigned ms) { Sleep(ms); }

uint64_t MonotonicUs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                                 now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000; }

}  // namespace plat
