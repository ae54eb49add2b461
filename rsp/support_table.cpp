// The packet support table (not yet built).
#include "rsp/gdb_protocol.h"

void CGDBServerProtocol::InitSupportTable() {}
int CGDBServerProtocol::PacketOk(const char*, int) { return REPLY_EMPTY; }
bool CGDBServerProtocol::QuerySupported() { return false; }
int32_t CGDBServerProtocol::RequestPacketSize() const { return packetSize; }
