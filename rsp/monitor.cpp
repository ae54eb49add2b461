// Monitor commands and the Command dispatcher (not yet built).
#include "rsp/gdb_protocol.h"

int CGDBServerProtocol::MonitorCommand(const char*, char*) { return 1; }
int CGDBServerProtocol::Command(uint32_t, uintptr_t, char*) { return 1; }
