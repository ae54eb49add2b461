// The descriptor, the result-code texts and the no-operation slots.
#include <cstring>

#include "ui/host_values.h"
#include "driver/operations.h"
#include "driver/session_state.h"

namespace {
const char kDescription[] = "QMX-GDBServer Driver for Brevanto";
static_assert(sizeof kDescription == 34, "33 characters and a NUL");
}  // namespace

void FillDriverDescriptor(DriverDescriptor* d) {
    if (!d) return;
    std::memcpy(d->description, kDescription, sizeof kDescription);
    d->openSession = OpenSession;
    d->closeSession = CloseSession;
    d->readMemoryBlocks = ReadMemoryBlocks;
    d->writeMemoryBlocks = WriteMemoryBlocks;
    d->readRegisters = ReadRegisters;
    d->writeRegister = WriteRegister;
    d->setBreakpoint = SetBreakpoint;
    d->clearBreakpoint = ClearBreakpoint;
    d->noOperation1 = NoOperation;
    d->noOperation2 = NoOperation;
    d->runTarget = RunTarget;
    d->noOperation3 = NoOperation;
    d->editSettings = EditSettings;
    d->controlTarget = ControlTarget;
    d->getErrorText = GetErrorText;
    d->emptyOperation = EmptyOperation;
    HostValues& kept = KeptHostValues();
    kept.editorWindow = d->editorWindow;
    kept.value1 = d->hostValue1;
    kept.value2 = d->hostValue2;
}

const char* QMX_CDECL GetErrorText(int32_t code) {
    switch (code) {
    case QMX_ERR_UNKNOWN: return "Unknown Error.\n";
    case QMX_ERR_INIT: return "Init Error.\n";
    case QMX_ERR_UNABLE_TO_INIT: return "Unable to Initialize.\n";
    case QMX_ERR_SET_BP: return "Can't Set Point.\n";
    case QMX_ERR_BAD_CONFIG: return "Bad Config Data.\n";
    case QMX_ERR_BUSY: return "Busy.\n";
    case QMX_ERR_MEM_READ: return "Memory Read Error.\n";
    case QMX_ERR_MEM_WRITE: return "Memory Write Error.\n";
    case QMX_ERR_REG_READ: return "Register Read Error.\n";
    case QMX_ERR_REG_WRITE: return "Register Write Error.\n";
    case QMX_ERR_CLEAR_BP: return "Clear BreakPoint Error.\n";
    case QMX_ERR_EXECUTE: return "Execute Return Error.\n";
    case QMX_ERR_STEP: return "Step Return Error.\n";
    case QMX_ERR_CONNECT: return "Can not Connect to gdbserver.\n";
    case QMX_ERR_FLASH: return SessionState().flashMessage;
    case QMX_ERR_INIT_COMMAND: return "Remote Command Run Error.\n";
    default: return nullptr;  // 0, 145, 262 and unknown codes
    }
}

int32_t QMX_CDECL NoOperation() { return 0; }

void QMX_CDECL EmptyOperation() {}
