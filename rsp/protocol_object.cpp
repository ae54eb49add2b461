// Construction and destruction of the protocol object.
#include "rsp/gdb_protocol.h"

CGDBServerProtocol::CGDBServerProtocol() : packetBuffer(128, '\0') {}

CGDBServerProtocol::~CGDBServerProtocol() = default;
