// Register layouts (not yet built).
#include "rsp/gdb_protocol.h"

const RegLayout* FindRegLayout(const char*) { return nullptr; }
