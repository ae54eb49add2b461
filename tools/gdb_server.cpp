// The GDB server program: its window, its command line and its start.
#include "tools/gdb_server.h"

#include <cstring>

#include "platform/net.h"
#include "platform/sync.h"
#include "tools/command_line.h"

// Builds the server's command line, starts the program, and finds out whether something answers at
// a host and port and which window belongs to it. GdbServerRunsAt chains the lookups: a TCP probe
// decides the result, then the listening port gives a process id and that id gives a window. Each
// socket lookup holds its own SocketLibraryScope, so callers need not have the socket library
// started.
const char* const GDB_SERVER_TITLE_MARKER = "SEGGER J-Link GDB Server";

plat::WindowHandle g_hGdbServerWnd = nullptr;

namespace {

// The title is read into this many bytes, so only its first 127 bytes can
// hold the marker.
const int kTitleBufferSize = 128;

// The socket library for the length of a lookup (the callers may have
// stopped theirs, as the session's close has).
class SocketLibraryScope {
public:
    SocketLibraryScope() : started_(plat::SocketLibraryStart()) {}
    // Stops the library only if this object's start succeeded, so a failed start never takes away
    // a start held elsewhere.
    ~SocketLibraryScope() {
        if (started_) plat::SocketLibraryStop();
    }
    SocketLibraryScope(const SocketLibraryScope&) = delete;
    SocketLibraryScope& operator=(const SocketLibraryScope&) = delete;

private:
    bool started_;
};

bool Resolve(const std::string& host, uint32_t* ip) {
    return plat::ResolveHostIPv4(host.empty() ? "localhost" : host.c_str(), ip);
}

}  // namespace

bool TitleHasGdbServerMarker(plat::WindowHandle w) {
    char title[kTitleBufferSize];
    plat::GetWindowTitle(w, title, kTitleBufferSize);
    return std::strstr(title, GDB_SERVER_TITLE_MARKER) != nullptr;
}

plat::WindowHandle FindGdbServerWindow(uint32_t processId) {
    plat::WindowHandle found = nullptr;
    // Zero is GdbServerListenerAt's answer for an unknown listener, so it must match no window.
    if (processId == 0) return found;
    plat::EnumTopLevelWindows([&](plat::WindowHandle w) {
        // Returning true moves on to the next window; false ends the enumeration at the first
        // match.
        if (plat::WindowProcessId(w) != processId || !TitleHasGdbServerMarker(w)) return true;
        found = w;
        return false;
    });
    return found;
}

bool StartGdbServer(const std::string& commandLine, plat::Process* process, plat::StartFailure* failure) {
    plat::Process started = plat::StartProcess(commandLine.c_str(), failure);
    if (!started) return false;
    if (process) *process = std::move(started);
    return true;
}

std::string GdbServerCommandLine(const std::string& programPath, const std::string& interfaceType) {
    // With an empty type, an existing C:\a b\x.exe typed with -s after it gives "C:\a b\x.exe" -s
    // -if JTAG.
    return QuoteProgramPath(programPath) + " -if " + (interfaceType.empty() ? "JTAG" : interfaceType);
}

AddressProbe ProbeServerAddress(const std::string& host, uint16_t port, int timeoutMs) {
    SocketLibraryScope library;
    uint32_t ip = 0;
    if (!Resolve(host, &ip)) return AddressProbe::kUnresolved;
    const plat::SocketFd s = plat::SocketCreateTcp();
    if (s < 0) return AddressProbe::kRefused;
    AddressProbe result = AddressProbe::kRefused;
    // Must precede the connect, which could otherwise block well past timeoutMs.
    plat::SocketSetNonBlocking(s, true);
    const int connected = plat::SocketConnect(s, ip, port);
    if (connected == plat::kConnectDone) {
        result = AddressProbe::kAccepted;
    } else if (connected == plat::kConnectPending && plat::FdFitsSet(s)) {
        fd_set writeSet, exceptSet;
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        plat::FdSetAdd(s, &writeSet);
        plat::FdSetAdd(s, &exceptSet);
        // 1500 ms becomes 1 s and 500000 microseconds.
        timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int ready = plat::SocketSelect(s + 1, nullptr, &writeSet, &exceptSet, &wait);
        int error = 0;
        // Readiness alone does not prove a connection: the pending error must also be 0. A failed
        // select keeps kRefused.
        if (ready == 0)
            result = AddressProbe::kNoAnswer;
        else if (ready > 0 && plat::SocketPendingError(s, &error) && error == 0)
            result = AddressProbe::kAccepted;
    }
    plat::SocketClose(s);
    return result;
}

uint32_t GdbServerListenerAt(const std::string& host, uint16_t port) {
    SocketLibraryScope library;
    uint32_t ip = 0, processId = 0;
    return Resolve(host, &ip) && plat::ListeningProcessId(ip, port, &processId) ? processId : 0;
}

bool GdbServerRunsAt(const std::string& host, uint16_t port, plat::WindowHandle* window) {
    *window = nullptr;
    const int kProbeMs = 1000;
    if (ProbeServerAddress(host, port, kProbeMs) != AddressProbe::kAccepted) return false;
    *window = FindGdbServerWindow(GdbServerListenerAt(host, port));
    return true;
}
