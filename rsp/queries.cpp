// Threads, section offsets and the library list (not yet built).
#include "rsp/gdb_protocol.h"

int CGDBServerProtocol::QueryCommand(uint32_t, uintptr_t) { return 1; }
