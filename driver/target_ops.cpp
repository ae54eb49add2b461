// Target operations. Until a session is open they answer as without one.
#include "driver/operations.h"
#include "driver/session_state.h"

int32_t QMX_CDECL ReadMemoryBlocks(MemoryBlock*) { return QMX_ERR_BUSY; }
int32_t QMX_CDECL WriteMemoryBlocks(MemoryBlock*) { return QMX_ERR_BUSY; }
int32_t QMX_CDECL ReadRegisters(const uint32_t*, uint32_t*, uint32_t) { return QMX_ERR_BUSY; }
int32_t QMX_CDECL WriteRegister(const uint32_t*, const uint32_t*) { return QMX_ERR_BUSY; }
int32_t QMX_CDECL SetBreakpoint(uint32_t, uint32_t, uint32_t*) { return QMX_ERR_BUSY; }
int32_t QMX_CDECL ClearBreakpoint(uint32_t) { return QMX_ERR_BUSY; }
int32_t QMX_CDECL RunTarget() { return QMX_ERR_BUSY; }
int32_t QMX_CDECL ControlTarget(int32_t subCode, const char*, char*) {
    if (subCode == QMX_CONTROL_STEP) return QMX_ERR_UNKNOWN;
    if (subCode == QMX_CONTROL_HALT) return QMX_ERR_BUSY;
    return QMX_OK;
}
