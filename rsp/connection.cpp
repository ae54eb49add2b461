// Connection set-up and shutdown.
#include "rsp/gdb_protocol.h"

int CGDBServerProtocol::Open(int) {
    if (!link_) return 1;
    layout = FindRegLayout("CM3");
    InitSupportTable();
    // An image read over an earlier connection says nothing about this one.
    registerImageStale = true;
    imageLength = 0;
    owedRemovals.clear();
    if (!QuerySupported()) return 1;
    notWaiting = plat::Event::Create(true, false);
    return 0;
}

int CGDBServerProtocol::Close() {
    // No reply is awaited: the server ends the connection.
    SendRequest("k");
    return 0;
}
