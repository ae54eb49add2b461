// Run control of the session: the run inside RunTarget, the pauses that other
// host threads make in it (breakpoint changes, live memory reads), the halt,
// and stepping off a breakpoint at the start of a run or a step.
//
// A run is one RunTarget call; it may resume the target several times. Its
// state lives in the session state under runLock:
// - running: set by RunTarget (with the protocol client's BeginRun) and
//   cleared when it returns;
// - resumeWait: the pauses in progress. A pause registers first and then
//   halts; RunTarget does not resume while any is registered;
// - pausesEnded: counts finished pauses, so that RunTarget can tell whether
//   a stop may have been made for one that finished before it looked;
// - haltRequested: the user's halt (or the close); RunTarget sends no resume
//   after it, and it lasts until the run has ended.
// The protocol client's run gate covers the moment between RunTarget's last
// look and its resume request: a halt there holds the request back.
#pragma once

#include <cstdint>

// Stops the run in progress (if any) for one operation of the calling thread
// and lets it go on when destroyed, whatever the operation's outcome. The
// operation then takes the session lock as usual: RunTarget releases it once
// the target has stopped and does not take it again before the pause ends.
class RunPause {
public:
    RunPause();
    ~RunPause();
    RunPause(const RunPause&) = delete;
    RunPause& operator=(const RunPause&) = delete;

private:
    bool active_ = false;
};

// True while a RunTarget call is inside its run.
bool RunInProgress();

// RunTarget's run: resumes the target, after stepping off a breakpoint of
// the session at the pc, until it stops for a reason of its own or a halt.
// The result code of RunTarget.
int32_t RunSession();

// A halt for the run in progress; without one, it only interrupts a step
// that waits for its stop.
void HaltRun();

// StepTarget's step, stepping off a breakpoint of the session at the pc:
// the protocol client's result (0 or 1). Called with the session lock held.
int StepSession();

// The end of the program ('W' or 'X' from the server) is a state of the
// session: a later run or step is refused at once, without a request, and
// the user closes the session and opens it again. With the session lock
// held: whether it has ended, the message of the end, and the message of a
// refusal.
bool ProgramHasEnded();
void ReportProgramEnd();
void ReportEndedProgram();
