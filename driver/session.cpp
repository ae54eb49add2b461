// Session open and close.
#include "driver/operations.h"
#include "driver/session_state.h"
#include "rsp/gdb_protocol.h"
#include "transport/serial.h"

DriverSessionState::DriverSessionState() = default;
DriverSessionState::~DriverSessionState() = default;

DriverSessionState& SessionState() {
    static DriverSessionState state;
    return state;
}

int32_t QMX_CDECL OpenSession(SessionParams* params) {
    if (!params) return QMX_ERR_UNABLE_TO_INIT;
    return QMX_ERR_CONNECT;  // not yet built
}

int32_t QMX_CDECL CloseSession() { return QMX_OK; }
