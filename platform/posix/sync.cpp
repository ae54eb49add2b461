// Threads and synchronisation objects on POSIX.
//
// Synchronisation objects follow Win32 semantics. Every object is a
// reference-counted record; all of them share one mutex, which makes a wait
// on several objects at once straightforward (the driver has a handful of
// objects).
//
// A thread that must wait links itself into the waiter list of each object
// it waits for and sleeps on a futex word of its own; whoever signals an
// object marks the waiters linked to it under the mutex and wakes them after
// leaving it. The sleeper thus wakes to a free mutex, and a signal wakes only
// the threads waiting for that object; a reply handed from the reader thread
// to the host thread costs one wake-up, not a broadcast to every waiter of
// the process and a scramble for the mutex. The futex words live in a
// static pool and are never freed, so a wake that lands after its waiter has
// gone (a time-out crossed it) touches valid memory and at worst makes the
// word's next user look again.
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
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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

// ---------------------------------------------------------------- waiters

// A sleeping thread's futex word: 0 while it sleeps, 1 once a signal has
// marked it. Taken from the pool for one wait, given back afterwards.
struct Sleeper {
    std::atomic<uint32_t> word{0};
    Sleeper* nextFree = nullptr;
};

namespace {

// Enough for every thread of a host and its tests at once; a wait that finds
// the pool empty sleeps on a record of its own stack instead, woken under the
// mutex (see Wake).
constexpr int kPooledSleepers = 256;

struct SleeperPool {
    Sleeper records[kPooledSleepers];
    Sleeper* free = nullptr;
    SleeperPool() {
        for (int i = kPooledSleepers - 1; i >= 0; --i) {
            records[i].nextFree = free;
            free = &records[i];
        }
    }
    bool Owns(const Sleeper* s) const { return s >= records && s < records + kPooledSleepers; }
};

SleeperPool& Pool() { return NeverDestroyed<SleeperPool>(); }

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* deadline) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

void WakeSleeper(Sleeper* s) { Futex(&s->word, FUTEX_WAKE, 1, nullptr); }

// The sleepers marked by one signal, woken once the mutex is left.
class WakeList {
public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;
    ~WakeList() {
        for (int i = 0; i < count_; ++i) WakeSleeper(sleepers_[i]);
    }
    // Marks every sleeper linked to `o`. Under the mutex.
    void MarkWaitersOf(Object* o) {
        for (WaitLink* link = o->waiters; link; link = link->next) {
            Sleeper* s = link->sleeper;
            if (s->word.load(std::memory_order_relaxed) != 0) continue;
            s->word.store(1, std::memory_order_release);
            // A sleeper off the pool lives on its waiter's stack: woken
            // under the mutex, before that waiter can unlink and return.
            if (!Pool().Owns(s) || count_ == kMax)
                WakeSleeper(s);
            else
                sleepers_[count_++] = s;
        }
    }

private:
    static constexpr int kMax = 16;
    Sleeper* sleepers_[kMax];
    int count_ = 0;
};

}  // namespace

void Signal(Object* o) {
    WakeList wake;  // declared first: wakes after the lock below is left
    std::lock_guard<std::mutex> lock(SyncMutex());
    o->signalled = true;
    wake.MarkWaitersOf(o);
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
    WakeList wake;
    std::lock_guard<std::mutex> lock(SyncMutex());
    o->exitCode = static_cast<int>(code);
    o->signalled = true;
    wake.MarkWaitersOf(o);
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
    WakeList wake;
    std::lock_guard<std::mutex> lock(SyncMutex());
    if (count > o->maximum - o->count) return false;
    o->count += count;
    wake.MarkWaitersOf(o);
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

namespace {

// Takes the first ready object of the list; its index, or -1. Under the mutex.
int TakeFirstReady(const Handle* const* handles, int count) {
    for (int i = 0; i < count; ++i) {
        auto* o = static_cast<Object*>(handles[i]->raw());
        if (IsReady(o)) {
            Take(o);
            return i;
        }
    }
    return -1;
}

void Link(Object* o, WaitLink* link) {
    link->prev = nullptr;
    link->next = o->waiters;
    if (o->waiters) o->waiters->prev = link;
    o->waiters = link;
}

void Unlink(Object* o, WaitLink* link) {
    if (link->prev)
        link->prev->next = link->next;
    else
        o->waiters = link->next;
    if (link->next) link->next->prev = link->prev;
}

timespec DeadlineAfter(int timeoutMs) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec at;
    at.tv_sec = now.tv_sec + timeoutMs / 1000;
    at.tv_nsec = now.tv_nsec + static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        ++at.tv_sec;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

// Sleeps until the word is marked or the deadline (CLOCK_MONOTONIC,
// absolute; null: none) has passed. True when it has passed.
bool Sleep(Sleeper* s, const timespec* deadline) {
    while (s->word.load(std::memory_order_acquire) == 0) {
        if (Futex(&s->word, FUTEX_WAIT_BITSET, 0, deadline) != 0 && errno == ETIMEDOUT) return true;
    }
    return false;
}

}  // namespace

int WaitAny(const Handle* const* handles, int count, int timeoutMs) {
    if (count <= 0 || count > 64) return kWaitFailed;
    for (int i = 0; i < count; ++i)
        if (!*handles[i]) return kWaitFailed;
    const timespec deadline = DeadlineAfter(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(SyncMutex());
    int taken = TakeFirstReady(handles, count);
    if (taken >= 0 || timeoutMs == 0) return taken >= 0 ? taken : kWaitTimeout;

    Sleeper own;
    Sleeper* sleeper = Pool().free;
    if (sleeper)
        Pool().free = sleeper->nextFree;
    else
        sleeper = &own;
    WaitLink links[64];
    for (int i = 0; i < count; ++i) {
        links[i].sleeper = sleeper;
        Link(static_cast<Object*>(handles[i]->raw()), &links[i]);
    }
    bool late = false;
    for (;;) {
        sleeper->word.store(0, std::memory_order_relaxed);
        lock.unlock();
        late = Sleep(sleeper, timeoutMs < 0 ? nullptr : &deadline);
        lock.lock();
        taken = TakeFirstReady(handles, count);
        // An object signalled right at the deadline counts; the object that
        // woke this thread may have been taken by another waiter meanwhile.
        if (taken >= 0 || late) break;
    }
    for (int i = 0; i < count; ++i) Unlink(static_cast<Object*>(handles[i]->raw()), &links[i]);
    if (sleeper != &own) {
        sleeper->nextFree = Pool().free;
        Pool().free = sleeper;
    }
    return taken >= 0 ? taken : kWaitTimeout;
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
