// Execution control: resuming and stepping with "vCont" (or "Hc" with
// "c"/"s" on servers without it), waiting for the stop reply, and halting a
// running target from another thread.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/output.h"
#include "platform/sync.h"
#include "rsp/encoding.h"
#include "rsp/file_io.h"
#include "rsp/gdb_protocol.h"
#include "rsp/reply.h"
#include "rsp/run_control.h"

namespace {

constexpr char kThreadItem[] = "thread";

bool IsResumeAction(char c) { return c == 's' || c == 'S' || c == 'c' || c == 'C'; }

// Signals of "vCont" requests, as "%02x" writes them.
std::string SignalDigits(int32_t signal) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(signal));
    return digits;
}

// Hex digits (either case) from text[*pos] on, wrapping at 32 bits; *pos ends
// on the first character after them.
uint32_t ReadHexNumber(const char* text, size_t* pos) {
    uint32_t value = 0;
    for (int digit; (digit = HexDigitValue(text[*pos])) >= 0; ++*pos)
        value = (value << 4) | static_cast<uint32_t>(digit);
    return value;
}

// A thread id from text[*pos] on: hex digits, or "p" process "." thread as
// servers write it in multiprocess form ("-1" for all threads reads as -1).
void ReadThreadId(const char* text, size_t* pos, StopStatus* status) {
    if (text[*pos] == 'p') {
        ++*pos;
        status->process = static_cast<int32_t>(ReadHexNumber(text, pos));
        if (text[*pos] != '.') return;
        ++*pos;
    }
    if (text[*pos] == '-') {
        ++*pos;
        status->thread = -static_cast<int32_t>(ReadHexNumber(text, pos));
        return;
    }
    status->thread = static_cast<int32_t>(ReadHexNumber(text, pos));
}

// The "T" items after the signal digits; only "thread" (or a leading part of
// its name) is used. False when an item is malformed.
bool ParseStopItems(const char* reply, StopStatus* status) {
    const size_t length = std::strlen(reply);
    size_t pos = length < 3 ? length : 3;
    while (pos < length) {
        const char* colon = std::strchr(reply + pos, ':');
        if (!colon) return false;
        const size_t nameLength = static_cast<size_t>(colon - (reply + pos));
        if (nameLength <= sizeof kThreadItem - 1 && std::strncmp(reply + pos, kThreadItem, nameLength) == 0) {
            pos = static_cast<size_t>(colon - reply) + 1;
            ReadThreadId(reply, &pos, status);
        } else if (const char* semicolon = std::strchr(colon + 1, ';')) {
            pos = static_cast<size_t>(semicolon - reply);
        }
        if (reply[pos] != ';') return false;
        ++pos;
    }
    return true;
}

void SetStopped(const char* reply, StopStatus* status) {
    status->kind = 1;
    int high = HexDigitValue(reply[1]);
    int low = reply[1] != '\0' ? HexDigitValue(reply[2]) : -1;
    status->signal = ((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low);
    if (reply[1] != '\0' && reply[2] != '\0' && reply[3] == 'p') {
        size_t pos = 4;
        status->thread = static_cast<int32_t>(ReadHexNumber(reply, &pos));
    }
}

// "W" or "X": the exit code or signal in hex, then optionally
// ";process:" and the process in hex. What does not have that form is still
// the end of the program, with what could be read of it.
void SetEnded(const char* reply, int kind, StopStatus* status) {
    status->kind = kind;
    status->programEnd = true;
    size_t pos = 1;
    status->code = ReadHexNumber(reply, &pos);
    static const char kProcessItem[] = ";process:";
    if (std::strncmp(reply + pos, kProcessItem, sizeof kProcessItem - 1) == 0) {
        pos += sizeof kProcessItem - 1;
        status->process = static_cast<int32_t>(ReadHexNumber(reply, &pos));
    }
}

}  // namespace

bool VContHandlesAllActions(const char* reply) {
    if (!reply || std::strncmp(reply, "vCont", 5) != 0) return false;
    bool s = false, S = false, c = false, C = false;
    size_t pos = 5;
    while (reply[pos] == ';') {
        const char action = reply[pos + 1];
        if (action == '\0') break;
        const char after = reply[pos + 2];
        if (IsResumeAction(action) && (after == ';' || after == '\0')) {
            s |= action == 's';
            S |= action == 'S';
            c |= action == 'c';
            C |= action == 'C';
        }
        const char* next = std::strchr(reply + pos + 2, ';');
        if (!next) break;
        pos = static_cast<size_t>(next - reply);
    }
    return s && S && c && C;
}

std::string VContResumeRequest(const RdpRunRequest& request, bool step) {
    const bool hasSignal = request.signal != 0;
    std::string out = "vCont;";
    out.push_back(step ? (hasSignal ? 'S' : 's') : (hasSignal ? 'C' : 'c'));
    if (hasSignal) out += SignalDigits(request.signal);
    if (request.currentThread == RDP_NO_THREAD) return out;
    if (request.resumeThread == RDP_ALL_THREADS) {
        // Continuing everything needs no thread; otherwise the current
        // thread takes the action and the others continue.
        if (!step && !hasSignal) return out;
        return out + ":" + HexNumber(static_cast<uint32_t>(request.currentThread)) + ";c";
    }
    return out + ":" + HexNumber(static_cast<uint32_t>(request.resumeThread));
}

int32_t LegacyContinueThread(const RdpRunRequest& request, bool step) {
    // A step of the current thread (the others may run meanwhile) steps
    // that thread, as the "vCont" form does.
    if (step && request.resumeThread == RDP_ALL_THREADS && request.currentThread != RDP_NO_THREAD)
        return request.currentThread;
    return request.resumeThread;
}

std::string ContinueThreadRequest(int32_t resumeThread) {
    if (resumeThread == RDP_ALL_THREADS || resumeThread == RDP_NO_THREAD) return "Hc0";
    if (resumeThread < 0) return "Hc-" + HexNumber(0u - static_cast<uint32_t>(resumeThread));
    return "Hc" + HexNumber(static_cast<uint32_t>(resumeThread));
}

std::string LegacyResumeRequest(int32_t signal, bool step) {
    if (signal == 0) return step ? "s" : "c";
    return std::string(step ? "S" : "C") + HexFixed(static_cast<uint32_t>(signal) & 0xFF, 2);
}

StopReplyKind ParseStopReply(const char* reply, StopStatus* status) {
    if (!reply || !status) return StopReplyKind::kIgnored;
    switch (reply[0]) {
    case 'E':
        return StopReplyKind::kServerError;
    case 'F':
        return StopReplyKind::kFileIoRequest;
    case 'O':
        return IsConsoleOutputReply(reply) ? StopReplyKind::kConsoleOutput : StopReplyKind::kIgnored;
    case 'T':
        if (!ParseStopItems(reply, status)) return StopReplyKind::kFormatWrong;
        SetStopped(reply, status);
        return StopReplyKind::kStopped;
    case 'S':
        SetStopped(reply, status);
        return StopReplyKind::kStopped;
    case 'W':
        SetEnded(reply, STOP_EXITED, status);
        return StopReplyKind::kExited;
    case 'X':
        SetEnded(reply, STOP_TERMINATED, status);
        return StopReplyKind::kTerminated;
    default:
        return StopReplyKind::kIgnored;
    }
}

void CGDBServerProtocol::ProbeVCont() {
    // Unanswered, nothing is learnt: the probe is made again next time.
    const ExchangeOutcome outcome = Exchange("vCont?");
    if (!outcome.answered()) return;
    // An action list without all four actions is as good as none.
    const bool partialList = std::strncmp(outcome.reply, "vCont", 5) == 0 && !VContHandlesAllActions(outcome.reply);
    PacketOk(partialList ? "" : outcome.reply, PACKET_VCONT);
}

bool CGDBServerProtocol::RemoteWait(StopStatus* status) {
    *status = StopStatus{};
    // The target may run for any time: the first byte of each packet is
    // awaited without limit (Halt's cancel ends the wait).
    for (;;) {
        const ExchangeOutcome outcome = channel_.AwaitReply(true);
        if (!outcome.answered()) return false;
        switch (ParseStopReply(outcome.reply, status)) {
        case StopReplyKind::kServerError:
            OutputMessage("RemoteWait get %s", outcome.reply);
            break;
        case StopReplyKind::kFileIoRequest:
            // The target waits in the server for the answer, and then goes on.
            if (!ServeFileIoRequest()) return false;
            break;
        case StopReplyKind::kConsoleOutput:
            ShowConsoleOutput(outcome.reply + 1, RSP_MAX_FRAME_LENGTH);
            break;
        case StopReplyKind::kIgnored:
            break;
        case StopReplyKind::kFormatWrong:
            OutputMessage("RemoteWait format wrong");
            return true;
        default:
            return true;
        }
    }
}

CGDBServerProtocol::ResumeSent CGDBServerProtocol::SendResume(const std::string& request, SendStatus* status) {
    *status = SendStatus::kNotSent;
    // Whatever the link owes (a fence, removals) comes before the gate.
    SendOwedRemovals();
    if (!channel_.PrepareRequest() || !channel_.FitsServerPacket(request)) return ResumeSent::kSent;
    channel_.ClearPacket();
    channel_.BeginRequest();
    const std::string frame = PacketChannel::Frame(request.data(), static_cast<int>(request.size()));
    RequestPolicy policy;
    // A run that is not taken must be known soon; and a resume is sent again
    // only after a '-'.
    policy.patientAck = false;
    for (int transmission = 1;; ++transmission) {
        switch (run_->PassResume(transmission, channel_, [&] { return channel_.Transmit(frame, ReplyShape::kStop); })) {
        case RunController::Gate::kHeldBack:
            return ResumeSent::kHeldBack;
        case RunController::Gate::kAbandoned:
            return ResumeSent::kAbandoned;
        case RunController::Gate::kWriteFailed:
            *status = SendStatus::kLost;
            return ResumeSent::kSent;
        case RunController::Gate::kWritten:
            break;
        }
        const PacketChannel::AckResult ack = channel_.AwaitAck(policy);
        if (ack == PacketChannel::AckResult::kAcked) {
            *status = SendStatus::kAcknowledged;
            return ResumeSent::kSent;
        }
        if (run_->HaltLatched()) return ResumeSent::kAbandoned;
        if (ack == PacketChannel::AckResult::kLost) {
            *status = SendStatus::kLost;
            return ResumeSent::kSent;
        }
        // After a lost acknowledgement the target may already be running
        // (or have stepped), and a second request would step again.
        if (ack == PacketChannel::AckResult::kTimeout || transmission >= RSP_TRANSMISSIONS_PER_PACKET) {
            *status = SendStatus::kNoAck;
            return ResumeSent::kSent;
        }
    }
}

// The answer to a File-I/O request sets the target going again, as a resume
// request does, and goes through the same gate: a halt that came while the
// request was served is passed on with it (",C"), and from its writing on a
// halt interrupts the target with the byte again. Like a resume request it
// is sent again only after a '-'.
bool CGDBServerProtocol::SendFileIoReply(const FileIoResult& result) {
    std::string frame;
    const auto compose = [&](bool halted) {
        const std::string reply = FileIoReply(result, halted);
        frame = PacketChannel::Frame(reply.data(), static_cast<int>(reply.size()));
    };
    for (int transmission = 1; transmission <= RSP_TRANSMISSIONS_PER_PACKET; ++transmission) {
        if (!run_->PassFileIoAnswer(transmission, compose, [&] { return channel_.TransmitFollowUp(frame); }))
            return false;
        switch (channel_.AwaitFollowUpAck()) {
        case PacketChannel::AckResult::kAcked:
            return true;
        case PacketChannel::AckResult::kRefused:
            break;
        case PacketChannel::AckResult::kTimeout:
        case PacketChannel::AckResult::kLost:
            return false;
        }
    }
    return false;
}

void CGDBServerProtocol::EndResume() { run_->EndResume(channel_); }

void CGDBServerProtocol::BeginRun() { run_->BeginRun(); }

void CGDBServerProtocol::EndRun() {
    run_->EndRun();
    // A partial console line lasts through the stops of a run (a pause
    // must not cut it) and ends with it.
    EndConsoleLine();
}

int CGDBServerProtocol::Resume(RdpRunRequest* request, bool step) {
    const OperationScope operation(*this);
    if (!request) return 1;
    if (supportTable[PACKET_VCONT].support == SUPPORT_UNKNOWN) ProbeVCont();
    std::string resume;
    if (supportTable[PACKET_VCONT].support == SUPPORT_YES) {
        resume = VContResumeRequest(*request, step);
    } else {
        Exchange(ContinueThreadRequest(LegacyContinueThread(*request, step)));
        resume = LegacyResumeRequest(request->signal, step);
    }
    SendStatus sent = SendStatus::kNotSent;
    const ResumeSent how = SendResume(resume, &sent);
    // Held back, the target has not moved: nothing to wait for.
    if (how == ResumeSent::kHeldBack) return 0;
    registerImageStale = true;
    if (how == ResumeSent::kSent && sent != SendStatus::kAcknowledged) {
        // Never acknowledged: no stop reply is awaited (if one comes, it is
        // recognised as this request's and dropped).
        channel_.GiveUpRequest();
        EndResume();
        request->stopThread = -1;
        request->stopSignal = 0;
        request->ended = 1;
        return 1;
    }
    StopStatus status;
    const bool stopped = RemoteWait(&status);
    EndResume();
    if (!run_->RunInProgress()) EndConsoleLine();

    // Abandoned and never answered: the server did not take the request.
    if (!stopped && how == ResumeSent::kAbandoned) {
        channel_.GiveUpRequest();
        run_->SetResumeHeldBack(true);
        return 0;
    }
    if (stopped) RecordStop(status);
    request->stopThread = status.thread;
    request->stopSignal = status.signal;
    if (status.kind == 0 || (step && status.kind == 2)) request->ended = 1;
    return stopped ? 0 : 1;
}

void CGDBServerProtocol::RecordStop(const StopStatus& status) {
    if (status.programEnd) {
        programEnded = true;
        endStatus = status;
        return;
    }
    // A stop that names no thread leaves the one known before: a server
    // without threads never names one, and then none is ever selected.
    if (status.kind != STOP_STOPPED || status.thread <= 0) return;
    stopThread = status.thread;
    registerThread = status.thread;
}

int CGDBServerProtocol::Execute(RdpRunRequest* request) { return Resume(request, false); }

int CGDBServerProtocol::Step(RdpRunRequest* request) { return Resume(request, true); }

// Runs on another thread than the blocked run: it touches only the run
// controller, the channel's writer and the link's cancel, never the packet
// buffer.
int CGDBServerProtocol::Halt() {
    // The run is given one reply time-out to see its stop reply before the
    // blocked read is broken.
    run_->Halt(channel_, channel_.ReplyTimeoutMs());
    return 0;
}
