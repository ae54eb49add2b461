// Connection set-up and shutdown.
#include "rsp/gdb_protocol.h"

int CGDBServerProtocol::Open(int) {
    if (!transportHolder) return 1;
    layout = FindRegLayout("CM3");
    InitSupportTable();
    // An image read over an earlier connection says nothing about this one.
    registerImageStale = true;
    if (!QuerySupported()) return 1;
    notWaiting = plat::Event::Create(true, false);
    return 0;
}

int CGDBServerProtocol::Close() {
    putpkt("k", 1);
    return 0;
}
