// Target operations: memory, registers, run control, breakpoints and monitor
// commands on the open session.
//
// Every use of the protocol client is serialised by the session lock, with
// one exception that exists to stop a running target: the halt (also inside
// the pauses of run_control.h), which runs on another host thread while
// RunTarget holds the lock inside CRDP::Execute.
#include <cstring>
#include <memory>
#include <string>

#include "config/driver_settings.h"
#include "driver/operations.h"
#include "driver/run_control.h"
#include "platform/output.h"
#include "driver/session.h"
#include "driver/session_lock.h"
#include "driver/session_state.h"
#include "rsp/gdb_protocol.h"

namespace {

CRDP* Protocol() { return SessionState().currentProtocol.get(); }

// The checks of the memory and register operations, in their order.
int32_t CheckDataOperation() {
    DriverSessionState& s = SessionState();
    if (s.busy) return QMX_ERR_BUSY;
    if (!s.connected) return QMX_ERR_UNKNOWN;
    return QMX_OK;
}


using BlockOperation = int (CRDP::*)(const RdpMemBlock*);

int32_t TransferBlocks(MemoryBlock* first, BlockOperation operation, const char* failureFormat) {
    int32_t check = CheckDataOperation();
    if (check != QMX_OK) return check;
    for (MemoryBlock* block = first; block; block = block->next) {
        if (block->count == 0) continue;
        RdpMemBlock request{block->address, block->buffer, static_cast<int32_t>(block->count)};
        SessionLockHold lock;
        if (!lock.held()) return QMX_ERR_BUSY;
        if ((Protocol()->*operation)(&request) != 0) OutputMessage(failureFormat, block->address);
    }
    return QMX_OK;
}

constexpr uint32_t kBreakpointLength = 4;

int32_t StepTarget() {
    DriverSessionState& s = SessionState();
    if (!s.connected) return QMX_ERR_UNKNOWN;
    SessionLockHold lock;
    if (!lock.held()) return QMX_ERR_BUSY;
    if (ProgramHasEnded()) {
        ReportEndedProgram();
        return QMX_ERR_STEP;
    }
    if (StepSession() != 0) {
        OutputMessage("Step Error!\n");
        return QMX_ERR_STEP;
    }
    if (ProgramHasEnded()) ReportProgramEnd();
    return QMX_OK;
}

int32_t SendMonitorCommand(const char* text, char* reply) {
    std::string command;
    if (!ExtractMonitorCommand(text ? text : "", &command)) return QMX_ERR_NO_MONITOR;
    DriverSessionState& s = SessionState();
    if (!s.connected) return QMX_OK;
    // The command shares the connection with every other operation, so it
    // takes the session lock like them: a command slipped into a running
    // target's wait would take its stop reply.
    SessionLockHold lock;
    if (!lock.held()) return QMX_ERR_BUSY;
    char scratch[RDP_MONITOR_OUTPUT_SIZE];
    Protocol()->Command(RDP_CMD_MONITOR, reinterpret_cast<uintptr_t>(command.c_str()),
                        reply ? reply : scratch);
    return QMX_OK;
}

}  // namespace

bool ExtractMonitorCommand(const std::string& text, std::string* command) {
    std::string lowered = text;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    size_t at = lowered.find("monitor ");
    if (at == std::string::npos) return false;
    size_t start = lowered.find_first_not_of(" \t", at + 8);
    *command = start == std::string::npos ? std::string() : lowered.substr(start);
    return true;
}

int32_t QMX_CDECL ReadMemoryBlocks(MemoryBlock* first) {
    int32_t check = CheckDataOperation();
    if (check != QMX_OK) return check;
    // A run holds the session until the target stops: busy at once rather
    // than after the lock time-out, unless live watch pauses the run for the
    // read (and lets it go on).
    const bool live = CurrentDriverSettings().liveWatch;
    if (!live && RunInProgress()) return QMX_ERR_BUSY;
    if (!live) return TransferBlocks(first, &CRDP::ReadMem, "0x%x, ReadMem Error!\n");
    RunPause pause;
    return TransferBlocks(first, &CRDP::ReadMem, "0x%x, ReadMem Error!\n");
}

int32_t QMX_CDECL WriteMemoryBlocks(MemoryBlock* first) {
    return TransferBlocks(first, &CRDP::WriteMem, "0x%x, WriteMem Error!\n");
}

int32_t QMX_CDECL ReadRegisters(const uint32_t* numbers, uint32_t* values, uint32_t count) {
    int32_t check = CheckDataOperation();
    if (check != QMX_OK) return check;
    // A run holds the session until the target stops (see ReadMemoryBlocks).
    if (RunInProgress()) return QMX_ERR_BUSY;
    RdpRegFetch request{numbers, values, count};
    SessionLockHold lock;
    if (!lock.held()) return QMX_ERR_BUSY;
    if (Protocol()->FetchReg(&request) != 0) {
        OutputMessage("FetchReg Error!\n");
        return QMX_ERR_REG_READ;
    }
    return QMX_OK;
}

int32_t QMX_CDECL WriteRegister(const uint32_t* number, const uint32_t* value) {
    int32_t check = CheckDataOperation();
    if (check != QMX_OK) return check;
    if (!number || !value) return QMX_ERR_REG_WRITE;
    RdpRegStore request{*number, *value};
    SessionLockHold lock;
    if (!lock.held()) return QMX_ERR_BUSY;
    return Protocol()->StoreReg(&request) != 0 ? QMX_ERR_REG_WRITE : QMX_OK;
}

int32_t QMX_CDECL RunTarget() {
    if (!SessionState().connected) return QMX_ERR_BUSY;
    return RunSession();
}

int32_t QMX_CDECL ControlTarget(int32_t subCode, const char* text, char* reply) {
    switch (subCode) {
    case QMX_CONTROL_HALT:
        if (!SessionState().connected) return QMX_ERR_BUSY;
        HaltRun();
        return QMX_OK;
    case QMX_CONTROL_STEP:
        return StepTarget();
    case QMX_CONTROL_MONITOR:
        return SendMonitorCommand(text, reply);
    default:
        return QMX_OK;
    }
}

int32_t QMX_CDECL SetBreakpoint(uint32_t address, uint32_t /*hostValue*/, uint32_t* placed) {
    DriverSessionState& s = SessionState();
    if (!s.connected) return QMX_ERR_BUSY;
    // A run in progress goes on afterwards, whatever the outcome.
    RunPause pause;
    // Table key, reply and request all use the even address, so that a
    // breakpoint planted by writing memory is removed from the same place.
    const uint32_t even = address & ~1u;
    RdpBreakpoint request{};
    request.address = even;
    request.length = kBreakpointLength;
    SessionLockHold lock;
    if (!lock.held()) return QMX_ERR_BUSY;
    if (Protocol()->InsertBP(&request) != 0) {
        OutputMessage("InsertBP Error!\n");
        return QMX_ERR_SET_BP;
    }
    auto entry = std::make_unique<BreakpointEntry>();
    entry->address = even;
    entry->length = kBreakpointLength;
    std::memcpy(entry->saved, request.saved, sizeof entry->saved);
    {
        plat::CriticalSectionLock tableLock(s.breakpointLock);
        auto& slot = s.breakpoints[even];
        // Planted a second time by writing memory, the address already held
        // the breakpoint instruction: the first entry's bytes are the
        // program's, and removal must put those back.
        if (slot) std::memcpy(entry->saved, slot->saved, sizeof entry->saved);
        slot = std::move(entry);
    }
    if (placed) *placed = even;
    return QMX_OK;
}

int32_t QMX_CDECL ClearBreakpoint(uint32_t address) {
    DriverSessionState& s = SessionState();
    if (!s.connected) return QMX_ERR_BUSY;
    RdpBreakpoint request{};
    {
        plat::CriticalSectionLock tableLock(s.breakpointLock);
        auto it = s.breakpoints.find(address);
        // Nothing to change: a run in progress is not even paused.
        if (it == s.breakpoints.end()) return QMX_ERR_NO_SUCH_BP;
        request.address = it->second->address;
        request.length = it->second->length;
        std::memcpy(request.saved, it->second->saved, sizeof request.saved);
    }
    // A run in progress goes on afterwards, whatever the outcome.
    RunPause pause;
    SessionLockHold lock;
    if (!lock.held()) return QMX_ERR_BUSY;
    if (Protocol()->RemoveBP(&request) != 0) {
        OutputMessage("RemoveBP Error!\n");
        return QMX_ERR_CLEAR_BP;
    }
    plat::CriticalSectionLock tableLock(s.breakpointLock);
    s.breakpoints.erase(address);
    return QMX_OK;
}
