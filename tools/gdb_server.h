// Finding, starting and closing the GDB server program through its window.
#pragma once

#include <string>

#include "platform/window.h"

// The title marker of the server's main window (case-sensitive substring of
// the first 127 characters of the title).
extern const char* const GDB_SERVER_TITLE_MARKER;

// The remembered server window; only FindGdbServerWindow sets it.
extern plat::WindowHandle g_hGdbServerWnd;

// Leaves the first matching top-level window in g_hGdbServerWnd; does
// nothing when it is already set.
void FindGdbServerWindow();

// Starts the program of the command line; one immediate window search.
bool StartGdbServer(const std::string& commandLine);

// The server command line for a program path and interface type ("JTAG"
// when empty). The program found in the path is quoted so that exactly that
// program starts, and options typed after it stay before " -if ".
std::string GdbServerCommandLine(const std::string& programPath, const std::string& interfaceType);

// The start check: true when a server window is known or found (after
// emptying a stale handle).
bool GdbServerIsRunning();

// The last step of the session close.
void CloseGdbServer();
