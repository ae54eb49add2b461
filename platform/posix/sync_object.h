// The record behind every POSIX synchronisation handle of this layer (events,
// semaphores, threads, processes) and the one mutex that all of them share
// (see sync.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/library.h"
#include "platform/sync.h"

namespace plat {

enum class Kind { Event, Semaphore, Thread, Process };

struct Sleeper;

// One waiting thread's entry in an object's waiter list (on that thread's
// stack; guarded by SyncMutex).
struct WaitLink {
    Sleeper* sleeper = nullptr;
    WaitLink* prev = nullptr;
    WaitLink* next = nullptr;
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
    std::atomic<int> refs{1};
    bool manualReset = false;
    bool signalled = false;  // event; thread / process: ended
    long count = 0;          // semaphore
    long maximum = 0;
    // The threads waiting for this object (guarded by SyncMutex).
    WaitLink* waiters = nullptr;
    // thread
    ThreadFunction fn = nullptr;
    void* arg = nullptr;
    bool resumed = false;
    pthread_t thread{};
    // The thread's own hold on the library whose code it runs: released
    // once the thread has been joined, never by the thread itself.
    ModuleReference module;
    // The list of started threads not joined yet (guarded by SyncMutex).
    Object* nextStarted = nullptr;
    // thread, process: the result of its function
    int exitCode = 0;
};

std::mutex& SyncMutex();
std::condition_variable& SyncCondition();
void Release(Object* o);
// Sets an event (or marks a thread or process ended), and wakes the threads
// waiting for it.
void Signal(Object* o);
// Starts the thread behind a thread or process record `o`: it runs fn(arg),
// then stores fn's result as the exit code and marks `o` ended. The thread
// keeps this module loaded until it has been joined (see sync.cpp). False
// when no thread could be started (`o` is then as it was).
bool StartThread(Object* o, ThreadFunction fn, void* arg, bool suspended);
// Joins the started threads that have ended and releases their module
// references. Called by this layer whenever a thread starts or a thread or
// process handle is closed.
void JoinEndedThreads();

}  // namespace plat
