// Run control: RunTarget's run and the hand-off with the pauses and halts
// of other host threads (see run_control.h for the state and who sets it).
#include "driver/run_control.h"

#include <cstring>
#include <string>

#include "platform/output.h"
#include "driver/qmx_driver.h"
#include "driver/session_lock.h"
#include "driver/session_state.h"
#include "rsp/gdb_protocol.h"

namespace {

// The stop signal of a target interrupted by the client (SIGINT).
constexpr int kInterruptSignal = 2;
constexpr uint32_t kPcRegister = 15;

CGDBServerProtocol* Protocol() { return SessionState().currentProtocol.get(); }

// The thread of the last stop is the current one, as in GDB: a step steps
// it (the others may run meanwhile), a run resumes every thread.
RdpRunRequest NewRunRequest() {
    const int32_t thread = Protocol()->StopThread();
    return RdpRunRequest{thread > 0 ? thread : RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
}

// The single step off a breakpoint moves that thread alone: another one
// running meanwhile could pass the breakpoint while it is out.
RdpRunRequest StepOverRequest() {
    RdpRunRequest request = NewRunRequest();
    if (request.currentThread != RDP_NO_THREAD) request.resumeThread = request.currentThread;
    return request;
}

// The signal names of the protocol's numbering (GDB's, whatever the target).
const char* SignalName(uint32_t signal) {
    static const char* const kNames[] = {nullptr,   "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL", "SIGTRAP",
                                         "SIGABRT", "SIGEMT",  "SIGFPE",  "SIGKILL", "SIGBUS", "SIGSEGV",
                                         "SIGSYS",  "SIGPIPE", "SIGALRM", "SIGTERM"};
    return signal < sizeof kNames / sizeof kNames[0] ? kNames[signal] : nullptr;
}

// How the program ended, as the messages say it: "exited with code 7",
// "was terminated by signal 9 (SIGKILL)".
std::string EndText(const StopStatus& end) {
    if (end.kind != STOP_TERMINATED) return "exited with code " + std::to_string(end.code);
    std::string text = "was terminated by signal " + std::to_string(end.code);
    if (const char* name = SignalName(end.code)) text += std::string(" (") + name + ")";
    return text;
}

// The session's breakpoint at the pc, if there is one (reads the pc).
bool BreakpointAtPc(RdpBreakpoint* found) {
    DriverSessionState& s = SessionState();
    {
        plat::CriticalSectionLock table(s.breakpointLock);
        if (s.breakpoints.empty()) return false;
    }
    uint32_t number = kPcRegister, pc = 0;
    RdpRegFetch fetch{&number, &pc, 1};
    if (Protocol()->FetchReg(&fetch) != 0) return false;
    plat::CriticalSectionLock table(s.breakpointLock);
    auto it = s.breakpoints.find(pc);
    if (it == s.breakpoints.end()) return false;
    found->address = it->second->address;
    found->length = it->second->length;
    std::memcpy(found->saved, it->second->saved, sizeof found->saved);
    return true;
}

enum class StepOff { kNone, kStepped, kHeldBack, kFailed };

// Servers do not step over a client's breakpoint: a run or step from its
// address would stop there at once. Take it out, single-step, put it back
// (unless the program ended on the way: there is nothing to put it into).
StepOff StepOffBreakpoint(RdpRunRequest* request) {
    RdpBreakpoint breakpoint{};
    if (!BreakpointAtPc(&breakpoint)) return StepOff::kNone;
    CGDBServerProtocol* protocol = Protocol();
    if (protocol->RemoveBP(&breakpoint) != 0) return StepOff::kNone;
    *request = StepOverRequest();
    const int stepped = protocol->Step(request);
    // The saved bytes stay those of the table: the program's own.
    RdpBreakpoint again = breakpoint;
    if (!protocol->ProgramEnded() && protocol->InsertBP(&again) != 0) OutputMessage("InsertBP Error!\n");
    if (stepped != 0) return StepOff::kFailed;
    return protocol->ResumeHeldBack() ? StepOff::kHeldBack : StepOff::kStepped;
}

// Why the last resume of the run ended, told with the session lock held.
enum class Stop { kOwn, kForPause, kHalted };

Stop ClassifyStop(RunController& run, uint32_t pausesEndedBefore, bool heldBack, const RdpRunRequest& stop) {
    // A program that has ended is not resumed.
    if (stop.ended) return Stop::kOwn;
    if (run.HaltRequested()) return Stop::kHalted;
    // Held back by a halt, the target never moved.
    if (heldBack) return Stop::kForPause;
    if (!run.PauseMayHaveHalted(pausesEndedBefore)) return Stop::kOwn;
    if (stop.stopSignal == kInterruptSignal) return Stop::kForPause;
    // A pause interrupted the run, but the server did not report the
    // interrupt's signal: a stop at one of the session's breakpoints is a
    // hit, any other one the interrupt.
    RdpBreakpoint hit{};
    return BreakpointAtPc(&hit) ? Stop::kOwn : Stop::kForPause;
}

}  // namespace

RunPause::RunPause() {
    active_ = SessionState().run.BeginPause();
    // Registered first: RunTarget, whatever moment it is at, either sees the
    // pause before its next resume or has that resume held back or
    // interrupted by this halt.
    if (active_)
        if (CGDBServerProtocol* protocol = Protocol()) protocol->Halt();
}

RunPause::~RunPause() {
    if (active_) SessionState().run.EndPause();
}

bool RunInProgress() { return SessionState().run.RunInProgress(); }

bool ProgramHasEnded() {
    CGDBServerProtocol* protocol = Protocol();
    return protocol && protocol->ProgramEnded();
}

void ReportProgramEnd() {
    OutputMessage("The program %s\n", EndText(Protocol()->ProgramEnd()).c_str());
}

void ReportEndedProgram() {
    OutputMessage("The program has ended: it %s. Close the session and open it again to debug it anew\n",
                  EndText(Protocol()->ProgramEnd()).c_str());
}

int32_t RunSession() {
    DriverSessionState& s = SessionState();
    CGDBServerProtocol* protocol = Protocol();
    if (!protocol || !s.run.BeginRun()) return QMX_ERR_BUSY;
    int32_t result = QMX_OK;
    bool mayStartOnBreakpoint = true;
    for (;;) {
        if (!s.run.AwaitEndOfPauses()) break;
        SessionLockHold lock;
        if (!lock.held()) {
            result = QMX_ERR_BUSY;
            break;
        }
        // A session closed while the lock was awaited is not resumed.
        if (!s.connected) break;
        // Nothing is left to resume: refused without a word to the server.
        if (protocol->ProgramEnded()) {
            ReportEndedProgram();
            result = QMX_ERR_EXECUTE;
            break;
        }
        const uint32_t pausesEndedBefore = s.run.PausesEnded();
        RdpRunRequest request = NewRunRequest();
        int failed = 0;
        bool heldBack = false;
        StepOff stepOff = StepOff::kNone;
        if (mayStartOnBreakpoint) stepOff = StepOffBreakpoint(&request);
        if (stepOff == StepOff::kNone || stepOff == StepOff::kFailed) {
            // Once the target has moved, a stop at a breakpoint is a hit.
            mayStartOnBreakpoint = false;
            failed = stepOff == StepOff::kFailed;
            if (!failed) {
                request = NewRunRequest();
                failed = protocol->Execute(&request);
                heldBack = protocol->ResumeHeldBack();
            }
        } else {
            mayStartOnBreakpoint = stepOff == StepOff::kHeldBack;
            heldBack = mayStartOnBreakpoint;
        }
        if (failed) {
            OutputMessage("Execute Error!\n");
            result = QMX_ERR_EXECUTE;
            break;
        }
        // The program's end ends the run, whatever else was going on.
        if (protocol->ProgramEnded()) {
            ReportProgramEnd();
            break;
        }
        // The single step off a breakpoint is no stop of the run: go on
        // unless a pause or a halt came meanwhile (seen at the loop's top).
        if (stepOff == StepOff::kStepped) continue;
        if (ClassifyStop(s.run, pausesEndedBefore, heldBack, request) != Stop::kForPause) break;
    }
    // The protocol object may be gone by now (a close that did not wait
    // for the run any longer): the partial console line goes with it.
    if (CGDBServerProtocol* current = Protocol()) current->EndConsoleLine();
    s.run.EndRun();
    return result;
}

void HaltRun() {
    SessionState().run.RequestHalt();
    if (CGDBServerProtocol* protocol = Protocol()) protocol->Halt();
}

int StepSession() {
    RdpRunRequest request = NewRunRequest();
    switch (StepOffBreakpoint(&request)) {
    case StepOff::kNone:
        request = NewRunRequest();
        return Protocol()->Step(&request);
    case StepOff::kFailed:
        return 1;
    default:
        return 0;
    }
}
