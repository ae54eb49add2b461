// Execution control: resuming and stepping with "vCont" (or "Hc" with
// "c"/"s" on servers without it), waiting for the stop reply, and halting a
// running target from another thread.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/output.h"
#include "platform/sync.h"
#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/run_control.h"

namespace {

constexpr uint8_t kInterruptByte = 0x03;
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
            status->thread = static_cast<int32_t>(ReadHexNumber(reply, &pos));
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
    case 'F':
        return StopReplyKind::kServerError;
    case 'T':
        if (!ParseStopItems(reply, status)) return StopReplyKind::kFormatWrong;
        SetStopped(reply, status);
        return StopReplyKind::kStopped;
    case 'S':
        SetStopped(reply, status);
        return StopReplyKind::kStopped;
    case 'W':
        status->kind = 0;
        return StopReplyKind::kExited;
    case 'X':
        status->kind = 2;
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
    // awaited without limit (Halt's readCancel ends the wait).
    for (;;) {
        if (!NextStopPacket()) return false;
        switch (ParseStopReply(packet(), status)) {
        case StopReplyKind::kServerError:
            OutputMessage("RemoteWait get %s", packet());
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
    // Whatever the link owes (a drain, removals) comes before the gate.
    PrepareLink();
    if (!FitsServerPacket(request)) return ResumeSent::kSent;
    ClearPacket();
    const std::string frame = Frame(request.data(), static_cast<int>(request.size()));
    for (int transmission = 1;; ++transmission) {
        {
            plat::CriticalSectionLock gate(runGate);
            if (transmission == 1) {
                resumeHeldBack = haltLatched;
                if (haltLatched) {
                    haltLatched = false;
                    return ResumeSent::kHeldBack;
                }
                // Cancels made for earlier waits are dealt with; one made
                // from now on is for this request's wait, until EndResume.
                if (link_) link_->HonourCancelsThrough(link_->CancelGeneration());
                // Reset only after a halt had it set: a run nobody halts
                // costs no kernel call for it.
                if (notWaitingSignalled) {
                    notWaiting.Reset();
                    notWaitingSignalled = false;
                }
                resumeOnWire = true;
                ++resumeCount;
            } else if (haltLatched) {
                // The halt's interrupt byte followed the first transmission:
                // a repeat now would set the target going after it.
                return ResumeSent::kAbandoned;
            }
            if (!WriteFrame(frame)) {
                *status = SendStatus::kLost;
                return ResumeSent::kSent;
            }
        }
        const AckStatus ack = AwaitAck();
        if (ack == AckStatus::kAcked || ack == AckStatus::kReplyArrived) {
            *status = ack == AckStatus::kAcked ? SendStatus::kAcknowledged : SendStatus::kReplyArrived;
            return ResumeSent::kSent;
        }
        plat::CriticalSectionLock gate(runGate);
        if (haltLatched) return ResumeSent::kAbandoned;
        // A resume request is sent again only when the server refused it
        // ('-'): after a lost acknowledgement it may already be running (or
        // have stepped), and a second one would step again.
        if (ack == AckStatus::kLost) {
            *status = SendStatus::kLost;
            return ResumeSent::kSent;
        }
        if (ack == AckStatus::kTimeout || transmission >= RSP_TRANSMISSIONS_PER_PACKET) {
            *status = SendStatus::kNoAck;
            return ResumeSent::kSent;
        }
    }
}

void CGDBServerProtocol::EndResume() {
    plat::CriticalSectionLock gate(runGate);
    resumeOnWire = false;
    haltLatched = false;
    // A cancel of this wait must not fail the exchanges after it.
    if (link_) link_->HonourCancelsThrough(link_->CancelGeneration());
    // Only a halt that waits needs the signal.
    if (haltsWaiting > 0 && !notWaitingSignalled) {
        notWaiting.Set();
        notWaitingSignalled = true;
    }
}

void CGDBServerProtocol::BeginRun() {
    plat::CriticalSectionLock gate(runGate);
    runArmed = true;
    haltLatched = false;
}

void CGDBServerProtocol::EndRun() {
    plat::CriticalSectionLock gate(runGate);
    runArmed = false;
    haltLatched = false;
}

int CGDBServerProtocol::Resume(RdpRunRequest* request, bool step) {
    const OperationScope operation(*this);
    if (!request) return 1;
    if (supportTable[PACKET_VCONT].support == SUPPORT_UNKNOWN) ProbeVCont();
    std::string resume;
    if (supportTable[PACKET_VCONT].support == SUPPORT_YES) {
        resume = VContResumeRequest(*request, step);
    } else {
        Exchange(ContinueThreadRequest(request->resumeThread));
        resume = LegacyResumeRequest(request->signal, step);
    }
    SendStatus sent = SendStatus::kNotSent;
    const ResumeSent how = SendResume(resume, &sent);
    // Held back, the target has not moved: nothing to wait for.
    if (how == ResumeSent::kHeldBack) return 0;
    registerImageStale = true;
    if (how == ResumeSent::kSent && sent != SendStatus::kAcknowledged && sent != SendStatus::kReplyArrived) {
        // Never acknowledged nor answered: no stop reply is awaited.
        EndResume();
        request->stopThread = -1;
        request->stopSignal = 0;
        request->ended = 1;
        return 1;
    }
    // Its reply is the stop reply, which may have come in place of the
    // acknowledgement.
    stopPacketPending = how == ResumeSent::kSent && sent == SendStatus::kReplyArrived;
    StopStatus status;
    const bool stopped = RemoteWait(&status);
    EndResume();

    // Abandoned and never answered: the server did not take the request.
    if (!stopped && how == ResumeSent::kAbandoned) {
        resumeHeldBack = true;
        return 0;
    }
    request->stopThread = status.thread;
    request->stopSignal = status.signal;
    if (status.kind == 0 || (step && status.kind == 2)) request->ended = 1;
    return stopped ? 0 : 1;
}

int CGDBServerProtocol::Execute(RdpRunRequest* request) { return Resume(request, false); }

int CGDBServerProtocol::Step(RdpRunRequest* request) { return Resume(request, true); }

// Runs on another thread than the blocked run: it touches only the link's
// write and cancel, the run gate and the two events, never the packet
// buffer.
int CGDBServerProtocol::Halt() {
    uint32_t attempt = 0;
    {
        plat::CriticalSectionLock gate(runGate);
        if (!resumeOnWire) {
            // Nothing runs: the resume about to be sent is held back instead
            // (an interrupt byte now would reach a stopped target, which
            // answers it with nothing or with a stop nobody waits for).
            if (runArmed) haltLatched = true;
            return 0;
        }
        haltLatched = true;
        if (link_) link_->Write(&kInterruptByte, 1);
        attempt = resumeCount;
        ++haltsWaiting;
    }
    // The run is given one reply time-out to see its stop reply before the
    // blocked read is broken.
    const bool timedOut = plat::WaitOne(notWaiting, replyTimeoutMs) == plat::kWaitTimeout;
    plat::CriticalSectionLock gate(runGate);
    --haltsWaiting;
    if (timedOut && resumeOnWire && resumeCount == attempt && link_) link_->CancelRead();
    return 0;
}
