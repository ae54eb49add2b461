// Threads and synchronisation objects with Win32 semantics.
//
// On Windows these are kernel handles (events, semaphores, threads, critical
// sections). On POSIX the same objects are emulated: every object is a
// reference-counted record guarded by one process-wide mutex of this layer,
// which is what waits on two or more objects need; a waiting thread sleeps on
// a futex word of its own (platform/posix/sync.cpp).
//
// Every wrapper is move-only and closes its object when destroyed. A wrapper
// may be empty ("null handle"); waiting on an empty handle fails, as a wait on
// a null handle does on Windows.
#pragma once

#include <cstdint>

namespace plat {

constexpr int kInfinite = -1;

// Results of the wait functions.
constexpr int kWaitTimeout = -2;
constexpr int kWaitFailed = -1;

class Handle {
public:
    Handle() = default;
    ~Handle() { Close(); }
    Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    explicit operator bool() const { return h_ != nullptr; }
    void Close();
    void* raw() const { return h_; }

protected:
    explicit Handle(void* h) : h_(h) {}
    void* h_ = nullptr;
};

class Event : public Handle {
public:
    Event() = default;
    static Event Create(bool manualReset, bool initiallySignalled);
    bool Set() const;
    bool Reset() const;

private:
    explicit Event(void* h) : Handle(h) {}
};

class Semaphore : public Handle {
public:
    Semaphore() = default;
    static Semaphore Create(long initialCount, long maximumCount);
    // Fails (returns false) when the count would exceed the maximum.
    bool Release(long count = 1) const;

private:
    explicit Semaphore(void* h) : Handle(h) {}
};

using ThreadFunction = unsigned (*)(void* arg);

// A thread started through the C run-time library. The handle becomes
// signalled when the thread function has returned.
//
// The thread never runs code of a module that has been unloaded: from its
// start it holds a reference to the module (DLL / shared object) of this
// code, and gives it up only where no code of the module runs any more
// (Windows: FreeLibraryAndExitThread; POSIX: once another thread has joined
// it, which this layer does when a thread starts or a thread handle is
// closed). A host may so unload the library while a thread of it is still on
// its way out, or late: the module stays until the thread has gone. Every
// thread of the library is started here (docs/threads.md).
class Thread : public Handle {
public:
    Thread() = default;
    static Thread Create(ThreadFunction fn, void* arg, bool suspended);
    bool Resume() const;

private:
    explicit Thread(void* h) : Handle(h) {}
};

// Called when the library's static state is destroyed (at the library's
// unload or at the process's exit), before that destruction stops any
// thread: the references of threads that end from then on are kept rather
// than released, since releasing the last one would unmap the code that
// runs the destruction.
void KeepModuleReferencesFromNowOn();

// Waits for one object. Returns 0 when it was signalled (and taken, for
// auto-reset events and semaphores), kWaitTimeout or kWaitFailed.
int WaitOne(const Handle& h, int timeoutMs);

// Waits for the first of several objects (at most 64). Returns the index of
// the object that ended the wait; when several are signalled the lowest index
// wins and only that one is taken.
int WaitAny(const Handle* const* handles, int count, int timeoutMs);

inline int WaitFirstOf(const Handle& a, const Handle& b, int timeoutMs) {
    const Handle* hs[2] = {&a, &b};
    return WaitAny(hs, 2, timeoutMs);
}

class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter();
    void Leave();

private:
    alignas(8) unsigned char storage_[48];
};

class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~CriticalSectionLock() { cs_.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& cs_;
};

// A CriticalSectionLock that its scope may leave and enter again (around a
// wait); left at the end of the scope when it is held then.
class CriticalSectionHold {
public:
    explicit CriticalSectionHold(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~CriticalSectionHold() {
        if (held_) cs_.Leave();
    }
    CriticalSectionHold(const CriticalSectionHold&) = delete;
    CriticalSectionHold& operator=(const CriticalSectionHold&) = delete;
    void Leave() {
        held_ = false;
        cs_.Leave();
    }
    void Enter() {
        cs_.Enter();
        held_ = true;
    }

private:
    CriticalSection& cs_;
    bool held_ = true;
};

void SleepMs(unsigned ms);

// Milliseconds from an arbitrary fixed point; never goes backwards.
uint64_t MonotonicMs();
// Microseconds, for measurements.
uint64_t MonotonicUs();

}  // namespace plat
