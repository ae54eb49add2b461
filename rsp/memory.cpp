// Memory transfer (not yet built).
#include "rsp/gdb_protocol.h"

int CGDBServerProtocol::ReadMem(const RdpMemBlock*) { return 1; }
int CGDBServerProtocol::WriteMem(const RdpMemBlock*) { return 1; }
char CGDBServerProtocol::ChooseWriteRequest(uint32_t) { return 'M'; }
int CGDBServerProtocol::WriteMemChunk(uint32_t, const uint8_t*, int, char) { return 0; }
