// Target operations: memory, registers, run control, breakpoints and monitor
// commands on the open session.
//
// Every use of the protocol client is serialised by the session lock, with
// two exceptions that exist to stop a running target: the halt, and the
// halts inside the breakpoint operations, which run on another host thread
// while RunTarget holds the lock inside CRDP::Execute.
#include <cstring>
#include <memory>
#include <string>

#include "driver/operations.h"
#include "platform/output.h"
#include "driver/session.h"
#include "driver/session_state.h"
#include "rsp/gdb_protocol.h"

namespace {

// Holds the session lock for one operation; releases it on every path.
class SessionLockHold {
public:
    SessionLockHold() : held_(plat::WaitOne(SessionState().sessionLock, SESSION_LOCK_TIMEOUT_MS) == 0) {}
    ~SessionLockHold() {
        if (held_) SessionState().sessionLock.Release();
    }
    SessionLockHold(const SessionLockHold&) = delete;
    SessionLockHold& operator=(const SessionLockHold&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

CRDP* Protocol() { return SessionState().currentProtocol.get(); }

RdpRunRequest NewRunRequest() {
    return RdpRunRequest{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
}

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

// A breakpoint change while the target runs: the run is halted first and
// resumed by RunTarget once the change is made.
class RunInterruption {
public:
    RunInterruption() : active_(SessionState().running != 0) {
        if (!active_) return;
        DriverSessionState& s = SessionState();
        s.runEvent.Reset();
        s.resumeWait = 1;
        Protocol()->Halt();
    }
    ~RunInterruption() {
        if (!active_) return;
        DriverSessionState& s = SessionState();
        s.resumeWait = 0;
        s.runEvent.Set();
    }
    RunInterruption(const RunInterruption&) = delete;
    RunInterruption& operator=(const RunInterruption&) = delete;

private:
    bool active_;
};

constexpr uint32_t kBreakpointLength = 4;

int32_t StepTarget() {
    DriverSessionState& s = SessionState();
    if (!s.connected) return QMX_ERR_UNKNOWN;
    RdpRunRequest request = NewRunRequest();
    SessionLockHold lock;
    if (!lock.held()) return QMX_ERR_BUSY;
    if (Protocol()->Step(&request) != 0) {
        OutputMessage("Step Error!\n");
        return QMX_ERR_STEP;
    }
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
    return TransferBlocks(first, &CRDP::ReadMem, "0x%x, ReadMem Error!\n");
}

int32_t QMX_CDECL WriteMemoryBlocks(MemoryBlock* first) {
    return TransferBlocks(first, &CRDP::WriteMem, "0x%x, WriteMem Error!\n");
}

int32_t QMX_CDECL ReadRegisters(const uint32_t* numbers, uint32_t* values, uint32_t count) {
    int32_t check = CheckDataOperation();
    if (check != QMX_OK) return check;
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
    DriverSessionState& s = SessionState();
    if (!s.connected) return QMX_ERR_BUSY;
    s.running = 1;
    s.resumeWait = 0;
    int32_t result = QMX_OK;
    for (;;) {
        // A session closed meanwhile (on another thread) is not resumed.
        if (!s.connected) break;
        RdpRunRequest request = NewRunRequest();
        {
            SessionLockHold lock;
            if (!lock.held()) {
                result = QMX_ERR_BUSY;
                break;
            }
            if (Protocol()->Execute(&request) != 0) {
                OutputMessage("Execute Error!\n");
                result = QMX_ERR_EXECUTE;
            }
        }
        if (result != QMX_OK || s.resumeWait == 0) break;
        // Stopped for a breakpoint change on another thread: resume once it
        // is made.
        plat::WaitOne(s.runEvent, plat::kInfinite);
    }
    s.running = 0;
    return result;
}

int32_t QMX_CDECL ControlTarget(int32_t subCode, const char* text, char* reply) {
    switch (subCode) {
    case QMX_CONTROL_HALT:
        if (!SessionState().connected) return QMX_ERR_BUSY;
        Protocol()->Halt();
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
    RunInterruption interruption;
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
    RunInterruption interruption;
    RdpBreakpoint request{};
    {
        plat::CriticalSectionLock tableLock(s.breakpointLock);
        auto it = s.breakpoints.find(address);
        if (it == s.breakpoints.end()) return QMX_ERR_NO_SUCH_BP;
        request.address = it->second->address;
        request.length = it->second->length;
        std::memcpy(request.saved, it->second->saved, sizeof request.saved);
    }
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
