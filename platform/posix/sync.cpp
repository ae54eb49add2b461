// Threads and synchronisation objects on POSIX.
//
// Synchronisation objects follow Win32 semantics. Every object is a
// reference-counted record; all of them share one mutex and one condition
// variable, which makes a wait on several objects at once straightforward.
// The driver has a handful of objects, so the shared condition costs nothing
// measurable.
//
// Threads never run code of an unloaded module. Each thread holds a
// reference to the module (dlopen) from its start; the thread cannot give it
// up itself, since it would return into code that dlclose may just have
// unmapped. So every thread stays joinable and listed until another thread
// joins it, and only then is its reference released. The joins happen
// whenever a thread starts and whenever a thread or process handle is
// closed; the caller then runs code of this module, so it holds a reference
// of its own (the host's during a call into the library, or its own thread's)
// and the one released never unmaps the code it runs. A thread that ends
// after the last such call keeps the module loaded for the rest of the
// process. docs/threads.md tells the whole argument.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>

#include "platform/posix/sync_object.h"
#include "platform/sync.h"

namespace plat {

namespace {

// Never destroyed: threads that still run (a process waiter, a late reader)
// may signal while the process exits. Built in static storage rather than on
// the heap, so that a driver library unloaded by its host leaves no lost
// allocation behind.
template <typename T>
T& NeverDestroyed() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T;
    return *object;
}

}  // namespace

std::mutex& SyncMutex() { return NeverDestroyed<std::mutex>(); }

std::condition_variable& SyncCondition() { return NeverDestroyed<std::condition_variable>(); }

void Release(Object* o) {
    if (o && o->refs.fetch_sub(1) == 1) delete o;
}

namespace {

bool IsReady(const Object* o) {
    return o->kind == Kind::Semaphore ? o->count > 0 : o->signalled;
}

void Take(Object* o) {
    if (o->kind == Kind::Semaphore)
        --o->count;
    else if (o->kind == Kind::Event && !o->manualReset)
        o->signalled = false;
}

}  // namespace

void Signal(Object* o) {
    // Notifying under the lock orders the notification before anything a
    // later lock holder does, the condition's destruction at exit included.
    std::lock_guard<std::mutex> lock(SyncMutex());
    o->signalled = true;
    SyncCondition().notify_all();
}

namespace {

// The threads started and not yet joined, each holding a reference to its
// record. Guarded by SyncMutex. A plain pointer, so that nothing is left to
// destroy or free when the module goes: the list is empty then, since every
// entry keeps the module loaded.
Object* startedThreads = nullptr;

// Set once the module's static state is being destroyed.
std::atomic<bool> keepReferences{false};

void* ThreadMain(void* p) {
    auto* o = static_cast<Object*>(p);
    {
        std::unique_lock<std::mutex> lock(SyncMutex());
        SyncCondition().wait(lock, [o] { return o->resumed; });
    }
    const unsigned code = o->fn(o->arg);
    // What remains is the return from here, still under the thread's own
    // module reference: the list's reference to `o` keeps it until the
    // thread has been joined.
    std::lock_guard<std::mutex> lock(SyncMutex());
    o->exitCode = static_cast<int>(code);
    o->signalled = true;
    SyncCondition().notify_all();
    return nullptr;
}

// Takes the ended threads off the list (their function has returned; what
// they still run is the return from ThreadMain) and joins them, then gives
// up their module references when `release` is set.
void JoinEnded(bool release) {
    Object* ended = nullptr;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        for (Object** link = &startedThreads; *link;) {
            Object* o = *link;
            if (o->signalled) {
                *link = o->nextStarted;
                o->nextStarted = ended;
                ended = o;
            } else {
                link = &o->nextStarted;
            }
        }
    }
    while (ended) {
        Object* o = ended;
        ended = o->nextStarted;
        pthread_join(o->thread, nullptr);
        if (release && !keepReferences.load())
            o->module.Reset();
        else
            o->module.Detach();
        Release(o);
    }
}

// At the process's exit the threads that have ended are joined too, so that
// none is left unjoined; their references stay, as the modules are being
// finalised. At a module's unload the list is empty.
struct JoinEndedAtExit {
    ~JoinEndedAtExit() { JoinEnded(false); }
} joinEndedAtExit;

}  // namespace

void JoinEndedThreads() { JoinEnded(true); }

void KeepModuleReferencesFromNowOn() { keepReferences.store(true); }

bool StartThread(Object* o, ThreadFunction fn, void* arg, bool suspended) {
    // Threads that ended since the last look are joined first, the late
    // ones of an earlier session among them.
    JoinEndedThreads();
    ModuleReference module = ModuleReference::ForThisModule();
    o->fn = fn;
    o->arg = arg;
    o->resumed = !suspended;
    o->refs.fetch_add(1);  // the list's
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ThreadMain, o) != 0) {
        o->refs.fetch_sub(1);
        return false;
    }
    std::lock_guard<std::mutex> lock(SyncMutex());
    o->thread = thread;
    o->module = std::move(module);
    o->nextStarted = startedThreads;
    startedThreads = o;
    return true;
}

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
    auto* o = static_cast<Object*>(h_);
    h_ = nullptr;
    if (!o) return;
    const bool ends = o->kind == Kind::Thread || o->kind == Kind::Process;
    Release(o);
    // Most threads have just been waited for when their handle is closed:
    // joined at once, they leave nothing behind.
    if (ends) JoinEndedThreads();
}

Event Event::Create(bool manualReset, bool initiallySignalled) {
    auto* o = new Object(Kind::Event);
    o->manualReset = manualReset;
    o->signalled = initiallySignalled;
    return Event(o);
}

bool Event::Set() const {
    if (!h_) return false;
    Signal(static_cast<Object*>(h_));
    return true;
}

bool Event::Reset() const {
    if (!h_) return false;
    std::lock_guard<std::mutex> lock(SyncMutex());
    static_cast<Object*>(h_)->signalled = false;
    return true;
}

Semaphore Semaphore::Create(long initialCount, long maximumCount) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return Semaphore();
    auto* o = new Object(Kind::Semaphore);
    o->count = initialCount;
    o->maximum = maximumCount;
    return Semaphore(o);
}

bool Semaphore::Release(long count) const {
    if (!h_ || count <= 0) return false;
    auto* o = static_cast<Object*>(h_);
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        if (count > o->maximum - o->count) return false;
        o->count += count;
    }
    SyncCondition().notify_all();
    return true;
}

Thread Thread::Create(ThreadFunction fn, void* arg, bool suspended) {
    auto* o = new Object(Kind::Thread);
    if (!StartThread(o, fn, arg, suspended)) {
        delete o;
        return Thread();
    }
    return Thread(o);
}

bool Thread::Resume() const {
    if (!h_) return false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        static_cast<Object*>(h_)->resumed = true;
    }
    SyncCondition().notify_all();
    return true;
}

int WaitAny(const Handle* const* handles, int count, int timeoutMs) {
    if (count <= 0 || count > 64) return kWaitFailed;
    for (int i = 0; i < count; ++i)
        if (!*handles[i]) return kWaitFailed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(SyncMutex());
    for (;;) {
        for (int i = 0; i < count; ++i) {
            auto* o = static_cast<Object*>(handles[i]->raw());
            if (IsReady(o)) {
                Take(o);
                return i;
            }
        }
        if (timeoutMs < 0) {
            SyncCondition().wait(lock);
        } else if (SyncCondition().wait_until(lock, deadline) == std::cv_status::timeout &&
                   std::chrono::steady_clock::now() >= deadline) {
            // One last look: an object signalled right at the deadline counts.
            for (int i = 0; i < count; ++i) {
                auto* o = static_cast<Object*>(handles[i]->raw());
                if (IsReady(o)) {
                    Take(o);
                    return i;
                }
            }
            return kWaitTimeout;
        }
    }
}

int WaitOne(const Handle& h, int timeoutMs) {
    const Handle* hs[1] = {&h};
    int r = WaitAny(hs, 1, timeoutMs);
    return r == 0 ? 0 : r;
}

static_assert(sizeof(pthread_mutex_t) <= 48, "critical section storage too small");

CriticalSection::CriticalSection() {
    // Critical sections are recursive on Windows.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}
CriticalSection::~CriticalSection() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void CriticalSection::Enter() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void CriticalSection::Leave() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void SleepMs(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t MonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000; }

}  // namespace plat
