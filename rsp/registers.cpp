// Register access (not yet built).
#include "rsp/gdb_protocol.h"

bool CGDBServerProtocol::RefreshRegisterImage() { return false; }
int CGDBServerProtocol::FetchReg(const RdpRegFetch*) { return 1; }
int CGDBServerProtocol::StoreReg(const RdpRegStore*) { return 1; }
int CGDBServerProtocol::DoStoreReg(const RdpRegStore*) { return 1; }
