// The GDB server of the session, and no other.
#include "tools/session_server.h"

#include <algorithm>

#include "platform/sync.h"
#include "tools/gdb_server.h"

namespace {

bool WaitForEnd(const plat::Process& process, unsigned timeoutMs) {
    return plat::WaitOne(process.handle(), static_cast<int>(timeoutMs)) == 0;
}

}  // namespace

unsigned ServerCloseBoundMs(const SessionServerTimings& t) {
    return t.closeMessageMs + t.endWaitMs + t.terminateWaitMs;
}

SessionServer& TheSessionServer() {
    static SessionServer server;
    return server;
}

std::string SessionServer::Address() const {
    return (host_.empty() ? std::string("localhost") : host_) + ":" + std::to_string(port_);
}

ServerStartOutcome SessionServer::Prepare(const std::string& host, uint16_t port, const std::string& gspath,
                                          const std::string& iftype) {
    const bool sameAddress = haveAddress_ && host == host_ && port == port_;
    // A server started for an earlier session that was never closed: still
    // ours, for that address only.
    if (started_ && (started_.Ended() || !sameAddress)) {
        if (!started_.Ended()) CloseStarted();
        started_.Close();
    }
    host_ = host;
    port_ = port;
    haveAddress_ = true;
    listenerId_ = 0;
    connected_ = false;

    ServerStartOutcome outcome;
    if (gspath.empty()) return outcome;
    outcome.commandLine = GdbServerCommandLine(gspath, iftype);
    switch (ProbeServerAddress(host_, port_, static_cast<int>(timings_.probeTimeoutMs))) {
    case AddressProbe::kAccepted: outcome.result = ServerStartResult::kRunning; return outcome;
    case AddressProbe::kUnresolved: outcome.result = ServerStartResult::kUnresolved; return outcome;
    case AddressProbe::kRefused:
    case AddressProbe::kNoAnswer: break;
    }
    if (!started_ && !StartGdbServer(outcome.commandLine, &started_, &outcome.failure)) {
        outcome.result = outcome.failure.notFound ? ServerStartResult::kNotFound : ServerStartResult::kStartFailed;
        return outcome;
    }
    WaitUntilListening(&outcome);
    return outcome;
}

bool SessionServer::WaitUntilListening(ServerStartOutcome* outcome) {
    const uint64_t start = plat::MonotonicMs();
    const uint64_t deadline = start + timings_.startDeadlineMs;
    for (;;) {
        const uint64_t now = plat::MonotonicMs();
        const unsigned left = now < deadline ? static_cast<unsigned>(deadline - now) : 0;
        const AddressProbe probe =
            ProbeServerAddress(host_, port_, static_cast<int>(std::max(1u, std::min(left, timings_.probeTimeoutMs))));
        if (probe == AddressProbe::kAccepted) {
            outcome->result = ServerStartResult::kStarted;
            break;
        }
        // The pause between attempts is a wait for the server's end, so an
        // end cuts it short.
        const unsigned pause = std::min(timings_.probePauseMs, left);
        if (started_.Ended() || (pause > 0 && WaitForEnd(started_, pause))) {
            started_.ExitCode(&outcome->exitCode);
            outcome->result = ServerStartResult::kEndedEarly;
            break;
        }
        if (plat::MonotonicMs() >= deadline) {
            outcome->result = ServerStartResult::kNotListening;
            break;
        }
    }
    outcome->waitedMs = plat::MonotonicMs() - start;
    return outcome->result == ServerStartResult::kStarted;
}

void SessionServer::NoteConnected() {
    connected_ = true;
    listenerId_ = GdbServerListenerAt(host_, port_);
    // The window of the server the session talks to: the listener, or the
    // process the driver started when the system does not tell.
    const uint32_t server = listenerId_ ? listenerId_ : started_.id();
    g_hGdbServerWnd = FindGdbServerWindow(server);
}

ServerCloseOutcome SessionServer::Close() {
    ServerCloseOutcome outcome;
    outcome.address = Address();
    if (started_) {
        outcome.processId = started_.id();
        outcome.result = CloseStarted();
        // A server that could not be ended is still ours: the next close
        // tries again.
        if (outcome.result != ServerCloseResult::kNotEnded) started_.Close();
    } else if (listenerId_) {
        outcome.processId = listenerId_;
        outcome.result = CloseListener();
    } else if (connected_) {
        outcome.result = ServerCloseResult::kNotIdentified;
    }
    if (!started_) haveAddress_ = false;
    listenerId_ = 0;
    connected_ = false;
    return outcome;
}

ServerCloseResult SessionServer::CloseStarted() {
    if (started_.Ended()) return ServerCloseResult::kAlreadyGone;
    const plat::WindowHandle window = FindGdbServerWindow(started_.id());
    bool asked = false;
    if (window)
        asked = plat::SendSysCommandClose(window, static_cast<int>(timings_.closeMessageMs));
    else
        asked = started_.AskToEnd();
    if (asked && WaitForEnd(started_, timings_.endWaitMs)) return ServerCloseResult::kClosed;
    // Ours, and it does not close: end it, so that the next session can
    // start its own on the same address.
    started_.Terminate();
    return WaitForEnd(started_, timings_.terminateWaitMs) ? ServerCloseResult::kEnded : ServerCloseResult::kNotEnded;
}

ServerCloseResult SessionServer::CloseListener() {
    // The user's server: the same process must still serve the address,
    // and only its own server window is asked to close. It is never ended.
    const uint32_t now = GdbServerListenerAt(host_, port_);
    if (now == 0) return ServerCloseResult::kAlreadyGone;
    if (now != listenerId_) return ServerCloseResult::kAddressTakenOver;
    const plat::WindowHandle window = FindGdbServerWindow(listenerId_);
    if (!window) return ServerCloseResult::kNoWindow;
    return plat::SendSysCommandClose(window, static_cast<int>(timings_.closeMessageMs))
               ? ServerCloseResult::kClosed
               : ServerCloseResult::kWindowNotAnswering;
}
