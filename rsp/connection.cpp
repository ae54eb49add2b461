// Connection set-up and shutdown.
#include "rsp/gdb_protocol.h"
#include "rsp/run_control.h"

namespace {

// The status query every GDB client sends once it knows the features: some
// servers (gdbserver) choose the thread they serve from it and refuse "g",
// "m" and "X" until it came. The thread it names is the one whose registers
// are read until a run stops elsewhere, and a server with no program left
// (gdbserver --multi after its end) says so here. Whatever the stop reply
// says, and whether one comes at all, the session goes on.
void QueryStopReason(CGDBServerProtocol& protocol) {
    const ExchangeOutcome outcome = protocol.Exchange("?");
    if (!outcome.replied()) return;
    StopStatus status;
    switch (ParseStopReply(outcome.reply, &status)) {
    case StopReplyKind::kStopped:
    case StopReplyKind::kExited:
    case StopReplyKind::kTerminated:
        protocol.RecordStop(status);
        break;
    default:
        break;
    }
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
    writesAnsweredEmpty = false;
    stopThread = registerThread = selectedThread = -1;
    programEnded = false;
    endStatus = StopStatus{};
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
