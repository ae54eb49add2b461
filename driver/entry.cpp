// The descriptor, the result-code texts and the no-operation slots.
//
// No exception crosses the library boundary: every slot of the descriptor is
// the operation behind a guard that catches whatever escapes it (an
// allocation that failed, say) and returns the operation's failure result.
#include <cstring>
#include <type_traits>

#include "ui/host_values.h"
#include "driver/operations.h"
#include "driver/session_state.h"

namespace {
const char kDescription[] = "QMX-GDBServer Driver for Brevanto";
static_assert(sizeof kDescription == 34, "33 characters and a NUL");
// Guard<Operation, Failure>::Call is Operation with everything it throws
// turned into Failure.
template <auto Operation, auto Failure>
struct Guard;

template <typename Result, typename... Args, Result(QMX_CDECL* Operation)(Args...), auto Failure>
struct Guard<Operation, Failure> {
    static Result QMX_CDECL Call(Args... args) noexcept {
        try {
            return Operation(args...);
        } catch (...) {
            if constexpr (!std::is_void_v<Result>) return Failure;
        }
    }
};

// The failure result of the void slots (nothing to return).
constexpr int kNoResult = 0;
constexpr const char* kNoText = nullptr;

}  // namespace

void FillDriverDescriptor(DriverDescriptor* d) {
    if (!d) return;
    std::memcpy(d->description, kDescription, sizeof kDescription);
    d->openSession = Guard<OpenSession, QMX_ERR_UNABLE_TO_INIT>::Call;
    d->closeSession = Guard<CloseSession, QMX_ERR_UNKNOWN>::Call;
    d->readMemoryBlocks = Guard<ReadMemoryBlocks, QMX_ERR_MEM_READ>::Call;
    d->writeMemoryBlocks = Guard<WriteMemoryBlocks, QMX_ERR_MEM_WRITE>::Call;
    d->readRegisters = Guard<ReadRegisters, QMX_ERR_REG_READ>::Call;
    d->writeRegister = Guard<WriteRegister, QMX_ERR_REG_WRITE>::Call;
    d->setBreakpoint = Guard<SetBreakpoint, QMX_ERR_SET_BP>::Call;
    d->clearBreakpoint = Guard<ClearBreakpoint, QMX_ERR_CLEAR_BP>::Call;
    d->noOperation1 = Guard<NoOperation, QMX_OK>::Call;
    d->noOperation2 = Guard<NoOperation, QMX_OK>::Call;
    d->runTarget = Guard<RunTarget, QMX_ERR_EXECUTE>::Call;
    d->noOperation3 = Guard<NoOperation, QMX_OK>::Call;
    d->editSettings = Guard<EditSettings, kNoResult>::Call;
    d->controlTarget = Guard<ControlTarget, QMX_ERR_INIT_COMMAND>::Call;
    d->getErrorText = Guard<GetErrorText, kNoText>::Call;
    d->emptyOperation = Guard<EmptyOperation, kNoResult>::Call;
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
