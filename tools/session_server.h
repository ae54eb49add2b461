// The GDB server of the session, and no other.
//
// The server a session used is closed when the session closes, whether the
// driver started it or the user did, but only once it is identified for
// sure: the process the driver started (its handle kept), or the process
// that listens on the session's address once the session is connected. A
// window of any other process is never sent anything; when the session's
// server cannot be identified nothing is closed and the caller says so.
//
// Starting: the start check asks whether the session's address accepts a
// connection (not whether some server window exists). When it does not and
// a server path is set, the server is started and connection attempts are
// repeated until it listens, it ends, or the start deadline passes; the
// first successful attempt ends the wait.
//
// Closing is bounded: the close command is sent with a time-out, a server
// the driver started gets a while to end and is then ended, and nothing
// waits beyond those bounds whatever the server does.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

// How long the steps may take. The defaults are the documented ones; tests
// scale them down through SetTimings.
struct SessionServerTimings {
    unsigned startDeadlineMs = 10000;  // from the start until the address accepts
    unsigned probeTimeoutMs = 1000;    // one connection attempt
    unsigned probePauseMs = 50;        // between attempts (or less: the server's end cuts it short)
    unsigned closeMessageMs = 1000;    // the close command to the server's window
    unsigned endWaitMs = 3000;         // a started server, from the close command to its end
    unsigned terminateWaitMs = 1000;   // from ending it to its end
};

// The worst case of a close: the close command, the wait for the end, the
// ending.
unsigned ServerCloseBoundMs(const SessionServerTimings& timings);

enum class ServerStartResult {
    kNoPath,          // gspath empty: nothing to start, the connection decides
    kRunning,         // the address accepts connections already
    kStarted,         // started, and the address accepts connections now
    kUnresolved,      // the host name is not known: nothing started
    kNotFound,        // the program does not exist
    kStartFailed,     // the system refused to start it
    kEndedEarly,      // it ended before it accepted a connection
    kNotListening,    // it runs, but the address still refuses after the deadline
};

struct ServerStartOutcome {
    ServerStartResult result = ServerStartResult::kNoPath;
    std::string commandLine;     // what was started, or tried
    plat::StartFailure failure;  // kNotFound, kStartFailed
    uint32_t exitCode = 0;       // kEndedEarly
    uint64_t waitedMs = 0;       // from the start until the end of the wait
};

enum class ServerCloseResult {
    kNothing,            // the session used no server
    kClosed,             // the server took the close command (a started one has ended)
    kEnded,              // a started server did not close in time and was ended
    kNotEnded,           // a started server did not close and could not be ended
    kAlreadyGone,        // the server had ended before the close
    kNotIdentified,      // the session used a server that cannot be identified: nothing closed
    kNoWindow,           // the user's server has no server window: left running
    kWindowNotAnswering, // the user's server window did not take the close command: left running
    kAddressTakenOver,   // another process serves the address now: nothing closed
};

struct ServerCloseOutcome {
    ServerCloseResult result = ServerCloseResult::kNothing;
    uint32_t processId = 0;
    std::string address;  // host:port as the settings give it
};

class SessionServer {
public:
    // The start check, and the start and its wait when needed. Forgets what
    // an earlier session left (a server it started and that still runs for
    // another address is closed first).
    ServerStartOutcome Prepare(const std::string& host, uint16_t port, const std::string& gspath,
                               const std::string& iftype);
    // The session is connected to its address: identifies the process that
    // serves it and remembers its window in g_hGdbServerWnd.
    void NoteConnected();
    // Closes the session's server (bounded) and forgets it.
    ServerCloseOutcome Close();

    void SetTimings(const SessionServerTimings& timings) { timings_ = timings; }
    const SessionServerTimings& timings() const { return timings_; }
    // The process the driver started for the session, while it is kept.
    uint32_t StartedProcessId() const { return started_.id(); }

private:
    bool WaitUntilListening(ServerStartOutcome* outcome);
    ServerCloseResult CloseStarted();
    ServerCloseResult CloseListener();
    std::string Address() const;

    SessionServerTimings timings_;
    std::string host_;
    uint16_t port_ = 0;
    bool haveAddress_ = false;
    plat::Process started_;       // started by the driver for this address
    uint32_t listenerId_ = 0;     // the process found serving the address
    bool connected_ = false;      // the session reached a server at the address
};

// The process-wide one, beside the session state.
SessionServer& TheSessionServer();
