// The texts of run control, free of the connection: the "vCont?" reply
// check, the resume requests and the stop-reply parser that RemoteWait
// applies to every packet it receives.
#pragma once

#include <cstdint>
#include <string>

#include "rsp/gdb_protocol.h"
#include "rsp/rdp.h"

// For a reply that begins with "vCont": true when its action list names all
// of s, S, c and C.
bool VContHandlesAllActions(const char* reply);

// The "vCont" request for a run (step no) or a single step (step yes).
std::string VContResumeRequest(const RdpRunRequest& request, bool step);

// The thread "Hc" selects for a run or step of servers without "vCont":
// the one a step steps, else the one to resume.
int32_t LegacyContinueThread(const RdpRunRequest& request, bool step);

// "Hc" selecting the thread that continues, for servers without "vCont".
std::string ContinueThreadRequest(int32_t resumeThread);

// "c"/"s", or "C"/"S" with the signal's low 8 bits as two hex digits.
std::string LegacyResumeRequest(int32_t signal, bool step);

// What one packet received while waiting for a stop means.
enum class StopReplyKind {
    kStopped,      // 'S' or 'T': status kind 1 with signal and thread
    kExited,       // 'W': status kind 0 with the exit code (and process)
    kTerminated,   // 'X': status kind 2 with the signal (and process)
    kFormatWrong,  // a 'T' item without ':' or not followed by ';'
    kServerError,    // 'E': reported, and the wait goes on
    kFileIoRequest,  // 'F': a system call of the target, served; the wait goes on
    kConsoleOutput,  // "O" and hex text: shown; the wait goes on
    kIgnored,        // empty packets and anything else
};

// Reads one packet into status (which the caller has reset); the kinds on
// which the wait goes on leave it untouched.
StopReplyKind ParseStopReply(const char* reply, StopStatus* status);
