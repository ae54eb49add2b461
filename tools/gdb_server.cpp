// Finding, starting and closing the GDB server program through its window.
#include "tools/gdb_server.h"

#include <cstring>

#include "platform/process.h"
#include "tools/command_line.h"

const char* const GDB_SERVER_TITLE_MARKER = "SEGGER J-Link GDB Server";

plat::WindowHandle g_hGdbServerWnd = nullptr;

namespace {

// The title is read into this many bytes, so only its first 127 characters
// can hold the marker.
const int kTitleBufferSize = 128;

bool TitleHasMarker(plat::WindowHandle w) {
    char title[kTitleBufferSize];
    plat::GetWindowTitle(w, title, kTitleBufferSize);
    return std::strstr(title, GDB_SERVER_TITLE_MARKER) != nullptr;
}

}  // namespace

void FindGdbServerWindow() {
    plat::EnumTopLevelWindows([](plat::WindowHandle w) {
        if (g_hGdbServerWnd) return false;
        if (!TitleHasMarker(w)) return true;
        g_hGdbServerWnd = w;
        return false;
    });
}

bool StartGdbServer(const std::string& commandLine) {
    // The driver keeps nothing of the process: the handle closes here.
    plat::Handle process = plat::StartProcess(commandLine.c_str());
    if (!process) return false;
    process.Close();
    FindGdbServerWindow();
    return true;
}

std::string GdbServerCommandLine(const std::string& programPath, const std::string& interfaceType) {
    return QuoteProgramPath(programPath) + " -if " + (interfaceType.empty() ? "JTAG" : interfaceType);
}

bool GdbServerIsRunning() {
    if (g_hGdbServerWnd && plat::IsWindowValid(g_hGdbServerWnd)) return true;
    g_hGdbServerWnd = nullptr;
    FindGdbServerWindow();
    return g_hGdbServerWnd != nullptr;
}

void CloseGdbServer() {
    if (!g_hGdbServerWnd) FindGdbServerWindow();
    if (!g_hGdbServerWnd) return;
    // A stale handle is left for the next start check to empty.
    if (plat::IsWindowValid(g_hGdbServerWnd)) plat::SendSysCommandClose(g_hGdbServerWnd);
}
