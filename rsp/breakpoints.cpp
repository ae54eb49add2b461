// Breakpoints (not yet built).
#include "rsp/gdb_protocol.h"

int CGDBServerProtocol::InsertBP(RdpBreakpoint*) { return 1; }
int CGDBServerProtocol::RemoveBP(const RdpBreakpoint*) { return 1; }
