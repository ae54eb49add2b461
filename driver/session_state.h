// The process-wide session state: one debug session per process. OpenSession
// creates the objects, CloseSession destroys them; the target operations
// share them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "driver/benaphore.h"
#include "platform/sync.h"

class CGDBServerProtocol;
struct SerialCell;

// One breakpoint planted through the driver and not yet removed.
struct BreakpointEntry {
    uint32_t address = 0;   // bit 0 clear; equal to the table key
    int32_t length = 4;
    uint8_t saved[16] = {};
};

constexpr int32_t SESSION_LOCK_MAXIMUM = 0x7FFFFFFF;
constexpr int SESSION_LOCK_TIMEOUT_MS = 1000;
constexpr size_t INIT_REPLY_SIZE = 1024;

struct DriverSessionState {
    std::unique_ptr<SerialCell> serialCell;
    std::unique_ptr<CGDBServerProtocol> currentProtocol;
    Benaphore sessionLock;
    std::atomic<int32_t> connected{0};
    std::atomic<int32_t> busy{1};
    // Run control (driver/run_control.cpp). runLock guards the fields up to
    // runEvent and is never held around a protocol exchange or a lock wait.
    plat::CriticalSection runLock;
    std::atomic<int32_t> running{0};     // 1 while RunTarget is inside its run loop
    std::atomic<int32_t> resumeWait{0};  // operations that keep the run stopped for a change
    uint32_t pausesEnded = 0;            // such operations finished, counted through the session
    bool haltRequested = false;          // a halt for the run in progress
    plat::Event runEvent;                // set when resumeWait falls to 0 or a halt comes
    const char* flashMessage = nullptr;
    std::map<uint32_t, std::unique_ptr<BreakpointEntry>> breakpoints;
    // Guards the table only (never held around a protocol exchange): the
    // breakpoint operations may come from several host threads at once.
    plat::CriticalSection breakpointLock;
    char initReply[INIT_REPLY_SIZE] = {};
    int socketLibraryStarts = 0;  // starts made by OpenSession, undone by CloseSession

    DriverSessionState();
    ~DriverSessionState();
};

DriverSessionState& SessionState();
