// Packet framing (not yet built).
#include "rsp/gdb_protocol.h"

int CGDBServerProtocol::ReadChar(int) { return RSP_READ_ERROR; }
int CGDBServerProtocol::putpkt(const char*, int) { return 0; }
int CGDBServerProtocol::getpkt(bool) { return -1; }
void CGDBServerProtocol::WriteByte(uint8_t) {}
