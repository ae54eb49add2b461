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
    if (!channel_.link()) return 1;
    channel_.Restart();
    pipeline_.Restart();
    run_->Restart();
    layout = FindRegLayout("CM3");
    describedLayout.reset();
    featuresOffered = false;
    noAckOffered = false;
    InitSupportTable();
    // An image read over an earlier connection says nothing about this one.
    registerImageStale = true;
    imageLength = 0;
    owedRemovals.clear();
    writesAnsweredEmpty = false;
    stopThread = registerThread = selectedThread = -1;
    programEnded = false;
    endStatus = StopStatus{};
    if (!QuerySupported()) return 1;
    // Without acknowledgements a request costs one send and one receive
    // less, as GDB and LLDB do it; only over a link that neither loses nor
    // damages bytes, where they prove nothing.
    if (noAckOffered && channel_.MayPipeline()) channel_.StartNoAckMode();
    QueryStopReason(*this);
    // A server that describes its registers lays out "g" by the description.
    if (featuresOffered) UseTargetDescription();
    return 0;
}

int CGDBServerProtocol::Close() {
    // No reply is awaited: the server ends the connection. Nor a fence: what
    // is still owed no longer matters.
    const std::string frame = PacketChannel::Frame("k", 1);
    if (channel_.Transmit(frame, ReplyShape::kNone)) {
        RequestPolicy quick;
        quick.patientAck = false;
        channel_.AwaitAck(quick);
    }
    channel_.Flush();
    return 0;
}
