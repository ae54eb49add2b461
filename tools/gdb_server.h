// The GDB server program: its window, its command line and its start.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"
#include "platform/window.h"

// The title marker of the server's main window (case-sensitive substring of
// the first 127 bytes of the title).
extern const char* const GDB_SERVER_TITLE_MARKER;

// The window of the session's server when it is known (see session_server.h);
// the settings page brings it to the front.
extern plat::WindowHandle g_hGdbServerWnd;

bool TitleHasGdbServerMarker(plat::WindowHandle w);

// The first top-level window of that process whose title holds the marker;
// null when it has none. A window of any other process is never returned.
plat::WindowHandle FindGdbServerWindow(uint32_t processId);

// Starts the program of the command line (code page 936); true when it
// started, with the process in *process when given (dropping it leaves the
// program running), else the reason in *failure when given.
bool StartGdbServer(const std::string& commandLine, plat::Process* process = nullptr,
                    plat::StartFailure* failure = nullptr);

// The server command line for a program path and interface type ("JTAG"
// when empty). The program found in the path is quoted so that exactly that
// program starts, and options typed after it stay before " -if ".
std::string GdbServerCommandLine(const std::string& programPath, const std::string& interfaceType);

// Whether something accepts TCP connections on host:port (empty host: the
// local host): one connection attempt, closed at once.
enum class AddressProbe {
    kAccepted,
    kRefused,     // the attempt failed (refused, unreachable, ...): nothing listens
    kNoAnswer,    // no answer within the time
    kUnresolved,  // the host name is not known
};
AddressProbe ProbeServerAddress(const std::string& host, uint16_t port, int timeoutMs);

// The process listening on host:port (see plat::ListeningProcessId); 0 when
// none does or the system does not tell.
uint32_t GdbServerListenerAt(const std::string& host, uint16_t port);

// The settings page's start check: true when host:port accepts a
// connection; the server window of the process that listens there in
// *window when the system tells (else null).
bool GdbServerRunsAt(const std::string& host, uint16_t port, plat::WindowHandle* window);
