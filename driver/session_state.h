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
#include "rsp/run_controller.h"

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
    // The run state (rsp/run_controller.h), shared with the protocol client
    // of each session: it outlives them, so that a run that ends on another
    // host thread never touches a destroyed one.
    RunController run;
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
