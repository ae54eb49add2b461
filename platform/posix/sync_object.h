// The record behind every POSIX synchronisation handle of this layer (events,
// semaphores, threads, processes) and the one mutex and condition variable
// that all of them share (see sync.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/sync.h"

namespace plat {

enum class Kind { Event, Semaphore, Thread, Process };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
    std::atomic<int> refs{1};
    bool manualReset = false;
    bool signalled = false;  // event; thread / process: ended
    long count = 0;          // semaphore
    long maximum = 0;
    // thread
    ThreadFunction fn = nullptr;
    void* arg = nullptr;
    bool resumed = false;
    // process
    int exitCode = 0;
};

std::mutex& SyncMutex();
std::condition_variable& SyncCondition();
void Release(Object* o);
// Marks a thread or process object ended, or sets an event, and wakes every waiter.
void Signal(Object* o);

}  // namespace plat
