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
#include "tools/gdb_server.h"
#include "tools/jflash.h"
#include "transport/serial.h"

DriverSessionState::DriverSessionState() = default;
// Runs when the library is unloaded (or the process ends): the objects go
// without contacting the server. The module reference is not released here:
// that would unmap this very code.
DriverSessionState::~DriverSessionState() { modulePin.Abandon(); }

DriverSessionState& SessionState() {
    static DriverSessionState state;
    return state;
}

namespace {

constexpr unsigned kGdbServerStartWaitMs = 3000;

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

// Makes sure the GDB server runs; false when starting it failed.
bool EnsureGdbServer(const DriverSettings& settings) {
    if (GdbServerIsRunning() || settings.gspath.empty()) return true;
    if (!StartGdbServer(GdbServerCommandLine(settings.gspath, settings.iftype))) return false;
    plat::SleepMs(kGdbServerStartWaitMs);
    return true;
}

constexpr int kCloseWaitMs = 3000;

// The host closes a session while no other operation runs. A close that
// still meets a run on another host thread would free the connection under
// it: stop that run and let any operation in progress leave the protocol
// client first (bounded, so a close never hangs).
void QuiesceOperations(DriverSessionState& s) {
    if (!s.currentProtocol || !s.sessionLock) return;
    if (s.running) {
        HaltRun();
        const uint64_t deadline = plat::MonotonicMs() + kCloseWaitMs;
        while (s.running && plat::MonotonicMs() < deadline) plat::SleepMs(10);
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
    s.modulePin.Reset();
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
    for (const std::string& line : InitCommands()) {
        std::string command;
        if (!ExtractMonitorCommand(line, &command)) continue;
        if (!s.connected) return 1;
        if (s.currentProtocol->Command(RDP_CMD_MONITOR, reinterpret_cast<uintptr_t>(command.c_str()),
                                       s.initReply) != 0)
            return 1;
    }
    return 0;
}

int32_t QMX_CDECL OpenSession(SessionParams* params) {
    if (!params) return QMX_ERR_UNABLE_TO_INIT;
    DriverSessionState& s = SessionState();
    ClearBreakpointTable();

    if (!plat::SocketLibraryStart()) {
        OutputMessage("WSAStartup fail");
        return QMX_ERR_INIT;
    }
    ++s.socketLibraryStarts;

    if (!LoadDriverSettings(params->settingsText ? params->settingsText : "")) return QMX_ERR_BAD_CONFIG;
    const DriverSettings& settings = CurrentDriverSettings();

    // A value without ":" names no port, and a host that does not fit the
    // address record would be cut to another name: neither is connected to.
    // Both are known from the text alone, so they are refused before the
    // server is started, waited for and the flash programmed for nothing.
    TcpAddr address{};
    int split = SplitHostPort(settings.gsaddr, &address);
    if (split == SPLIT_NO_COLON) return QMX_ERR_BAD_CONFIG;
    if (split == SPLIT_HOST_TOO_LONG) return QMX_ERR_CONNECT;

    if (!EnsureGdbServer(settings)) return QMX_ERR_CONNECT;

    if (settings.useJFlash) {
        s.flashMessage = RunJFlash(settings.jflashfile.c_str(), settings.jflashpath.c_str(), true);
        if (s.flashMessage) return QMX_ERR_FLASH;
    }

    s.serialCell = std::make_unique<SerialCell>();
    if (OpenTransport(s.serialCell.get(), &address) != 0) {
        s.serialCell.reset();
        return QMX_ERR_CONNECT;
    }
    s.modulePin = plat::ModuleReference::ForThisModule();

    s.currentProtocol = std::make_unique<CGDBServerProtocol>();
    ApplyTestReplyTimeout(*s.currentProtocol);
    AttachSerialCell(*s.currentProtocol, s.serialCell.get());
    s.currentProtocol->SetPipelining(settings.pipeline);
    if (s.currentProtocol->Open(0) != 0) {
        s.currentProtocol->FlushHeldOutput();
        DropTransport(s);
        s.currentProtocol.reset();
        return QMX_ERR_UNABLE_TO_INIT;
    }

    int32_t result = QMX_OK;
    if (!s.sessionLock.Create(SESSION_LOCK_MAXIMUM)) {
        result = QMX_ERR_INIT;
    } else {
        s.busy = 0;
        s.connected = 1;
        if (SendInitCommands() != 0) result = QMX_ERR_INIT_COMMAND;
    }
    s.runEvent = plat::Event::Create(true, false);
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
    s.runEvent.Close();
    CloseGdbServer();
    return QMX_OK;
}
