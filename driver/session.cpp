// Session open and close: settings, GDB server, flash programming, the TCP
// connection, the protocol client, the session lock and the initialisation
// commands.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/driver_settings.h"
#include "driver/operations.h"
#include "driver/run_control.h"
#include "driver/serial_link.h"
#include "platform/output.h"
#include "driver/session.h"
#include "driver/session_state.h"
#include "platform/net.h"
#include "rsp/gdb_protocol.h"
#include "tools/jflash.h"
#include "tools/session_server.h"
#include "transport/serial.h"

DriverSessionState::DriverSessionState() = default;
// Runs when the library is unloaded (or the process ends): the objects go
// without contacting the server. A session's threads keep the library loaded
// while they run (platform/sync.h), so only the process's end meets an open
// session here; its reader is stopped, and its reference to the library must
// not be the one that unmaps the code running this.
DriverSessionState::~DriverSessionState() { plat::KeepModuleReferencesFromNowOn(); }

DriverSessionState& SessionState() {
    static DriverSessionState state;
    return state;
}

namespace {

// Decimal like atoi (blanks, sign, digits), but without overflow: the value
// wraps at 32 bits and the transport uses its low 16 bits anyway.
int32_t ParsePort(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

// ---------------------------------------------------------------- messages
//
// Every failure of the open leaves one line in the output window that says
// what failed, where, and what to check; the texts of the other layers stay
// as they are, before it.

// A path or value of the settings as a message shows it: whole unless it is
// very long (cut between two code page 936 characters).
std::string Shown(const std::string& text) {
    const size_t kShownBytes = 300;
    if (text.size() <= kShownBytes) return text;
    size_t end = 0;
    while (end < kShownBytes) end += static_cast<unsigned char>(text[end]) >= 0x81 ? 2 : 1;
    return text.substr(0, end > kShownBytes ? end - 2 : end) + "...";
}

std::string AddressText(const TcpAddr& address) {
    return std::string(address.host[0] ? address.host : "localhost") + ":" +
           std::to_string(static_cast<uint32_t>(address.port) & 0xFFFF);
}

void ReportBadAddress(int split, const std::string& gsaddr) {
    if (split == SPLIT_NO_COLON)
        OutputMessage("the GDB server address \"%s\" has no port: write it as host:port (for example "
                      "localhost:2331) in the settings",
                      Shown(gsaddr).c_str());
    else
        OutputMessage("the host name of the GDB server address is longer than %u characters: check the "
                      "address in the settings",
                      static_cast<unsigned>(sizeof(TcpAddr::host) - 1));
}

// ---------------------------------------------------------------- the server step

// Makes sure the session's GDB server runs: found at the address, or
// started and waited for; false (with its line) when it cannot be reached.
bool EnsureGdbServer(const DriverSettings& settings, const TcpAddr& address) {
    const ServerStartOutcome start = TheSessionServer().Prepare(
        address.host, static_cast<uint16_t>(address.port & 0xFFFF), settings.gspath, settings.iftype);
    const std::string where = AddressText(address);
    switch (start.result) {
    case ServerStartResult::kNoPath:
    case ServerStartResult::kRunning:
    case ServerStartResult::kStarted:
    case ServerStartResult::kUnresolved:  // the connection says so
        return true;
    case ServerStartResult::kNotFound:
        OutputMessage("GDB server program not found: %s; check the GDB server path (gspath) in the settings",
                      Shown(settings.gspath).c_str());
        return false;
    case ServerStartResult::kStartFailed:
        OutputMessage("cannot start the GDB server %s: %s; check the GDB server path (gspath) in the settings",
                      Shown(start.commandLine).c_str(), start.failure.text.c_str());
        return false;
    case ServerStartResult::kEndedEarly:
        OutputMessage("the GDB server ended (exit code %u) before it accepted a connection on %s; check its "
                      "options, its probe and target, and that no other program holds the port",
                      static_cast<unsigned>(start.exitCode), where.c_str());
        return false;
    case ServerStartResult::kNotListening:
        OutputMessage("the GDB server was started, but %s accepted no connection within %u s; check that the "
                      "port of the address (gsaddr) is the one the server listens on",
                      where.c_str(), TheSessionServer().timings().startDeadlineMs / 1000);
        return false;
    }
    return false;
}

// ---------------------------------------------------------------- the flash step

// Programs the flash with J-Flash ARM when the settings ask for it; false
// (flashMessage set, with its line) when that failed.
bool ProgramFlash(DriverSessionState& s, const DriverSettings& settings) {
    if (!settings.useJFlash) return true;
    JFlashFailure failure;
    s.flashMessage = RunJFlash(settings.jflashfile.c_str(), settings.jflashpath.c_str(), true, &failure);
    if (!s.flashMessage) return true;
    if (s.flashMessage == JFLASH_NOT_FOUND)
        OutputMessage("J-Flash ARM program not found: %s; check the J-Flash ARM path (jflashpath) in the settings",
                      Shown(settings.jflashpath).c_str());
    else if (s.flashMessage == JFLASH_DATA_NOT_FOUND)
        OutputMessage("J-Flash project file not found: %s; check the project file (jflashfile) in the settings",
                      Shown(settings.jflashfile).c_str());
    else if (s.flashMessage == JFLASH_START_FAILED)
        OutputMessage("cannot start J-Flash ARM %s: %s; check the J-Flash ARM path (jflashpath) in the settings",
                      Shown(settings.jflashpath).c_str(), failure.start.text.c_str());
    else
        OutputMessage("J-Flash ARM did not program the flash (exit code %u); see J-Flash ARM's log, and check "
                      "the project %s and the probe",
                      static_cast<unsigned>(failure.exitCode), Shown(settings.jflashfile).c_str());
    return false;
}

// ---------------------------------------------------------------- the server at the close

// The close's last step: the session's own server, bounded; a line when it
// was left running or had to be ended.
void CloseSessionServer() {
    const ServerCloseOutcome closed = TheSessionServer().Close();
    const unsigned pid = closed.processId;
    switch (closed.result) {
    case ServerCloseResult::kNothing:
    case ServerCloseResult::kClosed:
    case ServerCloseResult::kAlreadyGone:
    case ServerCloseResult::kNoWindow:
        return;
    case ServerCloseResult::kEnded:
        OutputMessage("the GDB server started for this session (process %u) did not close when asked and was "
                      "ended",
                      pid);
        return;
    case ServerCloseResult::kNotEnded:
        OutputMessage("the GDB server started for this session (process %u) did not close and could not be "
                      "ended; end it by hand",
                      pid);
        return;
    case ServerCloseResult::kNotIdentified:
        OutputMessage("the GDB server at %s was not closed: the system does not tell which program serves that "
                      "address (or it is on another machine), and no other program is ever closed in its place",
                      closed.address.c_str());
        return;
    case ServerCloseResult::kWindowNotAnswering:
        OutputMessage("the GDB server at %s (process %u) did not answer the close command within %u ms and "
                      "was not closed",
                      closed.address.c_str(), pid, TheSessionServer().timings().closeMessageMs);
        return;
    case ServerCloseResult::kAddressTakenOver:
        OutputMessage("the GDB server of this session at %s has gone and another program serves that address "
                      "now; nothing was closed",
                      closed.address.c_str());
        return;
    }
}

constexpr int kCloseWaitMs = 3000;

// The host closes a session while no other operation runs. A close that
// still meets a run on another host thread would free the connection under
// it: stop that run and let any operation in progress leave the protocol
// client first (bounded, so a close never hangs).
void QuiesceOperations(DriverSessionState& s) {
    if (!s.currentProtocol || !s.sessionLock) return;
    s.run.Close();
    if (s.run.RunInProgress()) {
        HaltRun();
        s.run.AwaitRunEnd(kCloseWaitMs);
    }
    if (s.sessionLock.Acquire(SESSION_LOCK_TIMEOUT_MS) == 0) s.sessionLock.Release();
}

// Takes every breakpoint of the session out of the target, so that none is
// left in the server or written into the program. Bounded: one reply
// time-out per breakpoint for all of them together, and a server that
// leaves one removal unanswered is not asked for the others.
void RemoveSessionBreakpoints(DriverSessionState& s) {
    std::vector<RdpBreakpoint> planted;
    {
        plat::CriticalSectionLock table(s.breakpointLock);
        for (const auto& [address, entry] : s.breakpoints) {
            RdpBreakpoint breakpoint{};
            breakpoint.address = entry->address;
            breakpoint.length = entry->length;
            std::memcpy(breakpoint.saved, entry->saved, sizeof breakpoint.saved);
            planted.push_back(breakpoint);
        }
    }
    if (planted.empty() || !s.currentProtocol || !s.sessionLock) return;
    if (s.sessionLock.Acquire(SESSION_LOCK_TIMEOUT_MS) != 0) return;
    const uint64_t deadline =
        plat::MonotonicMs() + static_cast<uint64_t>(s.currentProtocol->ReplyTimeoutMs()) * planted.size();
    for (const RdpBreakpoint& breakpoint : planted) {
        if (plat::MonotonicMs() >= deadline) break;
        const bool failed = s.currentProtocol->RemoveBP(&breakpoint) != 0;
        // A "z0" without any reply (a write by "M"/"X" that failed reports
        // itself) means the server no longer answers.
        if (failed || s.currentProtocol->packet()[0] == '\0') break;
    }
    s.sessionLock.Release();
}

// A test that provokes time-outs scales them down for the whole session; an
// unusable value is said and ignored.
void ApplyTestReplyTimeout(CGDBServerProtocol& protocol) {
    const char* text = std::getenv(kTestReplyTimeoutVariable);
    if (!text) return;
    int ms = 0;
    if (ParseTestReplyTimeout(text, &ms))
        protocol.SetReplyTimeout(ms);
    else
        OutputMessage("%s ignored: not a whole number of milliseconds from %d to %d\n", kTestReplyTimeoutVariable,
                      kTestReplyTimeoutMinMs, kTestReplyTimeoutMaxMs);
}

void DropTransport(DriverSessionState& s) {
    if (s.serialCell) CloseTransport(s.serialCell.get());
    s.serialCell.reset();
}

}  // namespace

bool ParseTestReplyTimeout(const char* text, int* ms) {
    int value = 0;
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || value > kTestReplyTimeoutMaxMs) return false;
        value = value * 10 + (*p - '0');
    }
    if (value < kTestReplyTimeoutMinMs || value > kTestReplyTimeoutMaxMs) return false;
    *ms = value;
    return true;
}

int SplitHostPort(const std::string& text, TcpAddr* address) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return SPLIT_NO_COLON;
    if (colon > sizeof address->host - 1) return SPLIT_HOST_TOO_LONG;
    std::memcpy(address->host, text.data(), colon);
    address->host[colon] = '\0';
    address->port = ParsePort(text.c_str() + colon + 1);
    return SPLIT_OK;
}

void ClearBreakpointTable() {
    DriverSessionState& s = SessionState();
    plat::CriticalSectionLock lock(s.breakpointLock);
    s.breakpoints.clear();
}

int SendInitCommands() {
    DriverSessionState& s = SessionState();
    const std::vector<std::string>& lines = InitCommands();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string command;
        if (!ExtractMonitorCommand(lines[i], &command)) continue;
        if (!s.connected) return 1;
        if (s.currentProtocol->Command(RDP_CMD_MONITOR, reinterpret_cast<uintptr_t>(command.c_str()),
                                       s.initReply) != 0) {
            OutputMessage("the GDB server refused the initialisation command \"%s\" or did not answer it; the "
                          "%u script lines after it were not sent. Check the initialisation script (initpath)",
                          Shown(lines[i]).c_str(), static_cast<unsigned>(lines.size() - i - 1));
            return 1;
        }
    }
    return 0;
}

int32_t QMX_CDECL OpenSession(SessionParams* params) {
    if (!params) {
        OutputMessage("the host opened a session without its parameters; nothing was done");
        return QMX_ERR_UNABLE_TO_INIT;
    }
    DriverSessionState& s = SessionState();
    ClearBreakpointTable();

    if (!plat::SocketLibraryStart()) {
        OutputMessage("WSAStartup fail");
        OutputMessage("cannot start the system's socket library; close other programs and try again");
        return QMX_ERR_INIT;
    }
    ++s.socketLibraryStarts;

    if (!LoadDriverSettings(params->settingsText ? params->settingsText : "")) {
        OutputMessage("the settings have no GDB server address: set it (gsaddr=host:port in section [main]) "
                      "in the settings");
        return QMX_ERR_BAD_CONFIG;
    }
    const DriverSettings& settings = CurrentDriverSettings();

    // A value without ":" names no port, and a host that does not fit the
    // address record would be cut to another name: neither is connected to.
    // Both are known from the text alone, so they are refused before the
    // server is started, waited for and the flash programmed for nothing.
    TcpAddr address{};
    const int split = SplitHostPort(settings.gsaddr, &address);
    if (split != SPLIT_OK) {
        ReportBadAddress(split, settings.gsaddr);
        return split == SPLIT_NO_COLON ? QMX_ERR_BAD_CONFIG : QMX_ERR_CONNECT;
    }

    if (!EnsureGdbServer(settings, address)) return QMX_ERR_CONNECT;
    if (!ProgramFlash(s, settings)) return QMX_ERR_FLASH;

    // The transport says what failed and what to check.
    s.serialCell = std::make_unique<SerialCell>();
    if (OpenTransport(s.serialCell.get(), &address) != 0) {
        s.serialCell.reset();
        return QMX_ERR_CONNECT;
    }

    s.currentProtocol = std::make_unique<CGDBServerProtocol>();
    ApplyTestReplyTimeout(*s.currentProtocol);
    AttachSerialCell(*s.currentProtocol, s.serialCell.get());
    s.currentProtocol->UseRunController(&s.run);
    s.currentProtocol->Pipeline().SetEnabled(settings.pipeline);
    if (s.currentProtocol->Open(0) != 0) {
        s.currentProtocol->Channel().Flush();
        DropTransport(s);
        s.currentProtocol.reset();
        OutputMessage("the program at %s does not speak the GDB protocol (no valid answer to its first "
                      "request); check that the address (gsaddr) names the GDB server's port",
                      AddressText(address).c_str());
        return QMX_ERR_UNABLE_TO_INIT;
    }
    TheSessionServer().NoteConnected();

    int32_t result = QMX_OK;
    if (!s.sessionLock.Create(SESSION_LOCK_MAXIMUM)) {
        OutputMessage("cannot create the session lock; close the session, close other programs and try again");
        result = QMX_ERR_INIT;
    } else {
        s.busy = 0;
        s.connected = 1;
        if (SendInitCommands() != 0) result = QMX_ERR_INIT_COMMAND;
    }
    return result;
}

int32_t QMX_CDECL CloseSession() {
    DriverSessionState& s = SessionState();
    s.connected = 0;
    QuiesceOperations(s);
    RemoveSessionBreakpoints(s);
    ClearBreakpointTable();
    if (s.currentProtocol) {
        s.currentProtocol->Close();
        DropTransport(s);
        s.currentProtocol.reset();
    }
    for (; s.socketLibraryStarts > 0; --s.socketLibraryStarts) plat::SocketLibraryStop();
    s.sessionLock.Close();
    CloseSessionServer();
    return QMX_OK;
}
