// Connection set-up and shutdown.
#include "rsp/gdb_protocol.h"

namespace {

// The status query every GDB client sends once it knows the features: some
// servers (gdbserver) choose the thread they serve from it and refuse "g",
// "m" and "X" until it came. Whatever the stop reply says, and whether one
// comes at all, the session goes on.
void QueryStopReason(CGDBServerProtocol& protocol) {
    protocol.Exchange("?");
}

}  // namespace

int CGDBServerProtocol::Open(int) {
    const OperationScope operation(*this);
    if (!link_) return 1;
    layout = FindRegLayout("CM3");
    describedLayout.reset();
    featuresOffered = false;
    InitSupportTable();
    // An image read over an earlier connection says nothing about this one.
    registerImageStale = true;
    imageLength = 0;
    owedRemovals.clear();
    heldOutput.clear();
    pipelineRefused = false;
    pipelineProven = false;
    serverOutrunsAcks = false;
    if (!QuerySupported()) return 1;
    QueryStopReason(*this);
    // A server that describes its registers lays out "g" by the description.
    if (featuresOffered) UseTargetDescription();
    notWaiting = plat::Event::Create(true, false);
    notWaitingSignalled = false;
    return 0;
}

int CGDBServerProtocol::Close() {
    // No reply is awaited: the server ends the connection.
    SendRequest("k");
    return 0;
}
