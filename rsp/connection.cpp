// Connection set-up and shutdown (not yet built).
#include "rsp/gdb_protocol.h"

int CGDBServerProtocol::Open(int) { return 1; }
int CGDBServerProtocol::Close() { return 0; }
