// Execution control (not yet built).
#include "rsp/gdb_protocol.h"

void CGDBServerProtocol::ProbeVCont() {}
int CGDBServerProtocol::Resume(RdpRunRequest*, bool) { return 1; }
bool CGDBServerProtocol::RemoteWait(StopStatus*) { return false; }
int CGDBServerProtocol::Execute(RdpRunRequest*) { return 1; }
int CGDBServerProtocol::Step(RdpRunRequest*) { return 1; }
int CGDBServerProtocol::Halt() { return 0; }
