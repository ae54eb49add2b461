// The driver's settings of section "main" and the monitor commands of the
// GDB initialisation script, both process-wide and replaced by every
// successful load.
#pragma once

#include <string>
#include <vector>

struct DriverSettings {
    std::string gsaddr;      // host ":" port of the GDB server
    std::string gspath;      // server program; empty: the driver never starts it
    std::string iftype;      // after " -if "; "JTAG" when the setting is empty
    bool useJFlash = false;  // on only for the exact value "1"
    std::string jflashpath;  // J-Flash ARM program
    std::string jflashfile;  // J-Flash project file
    // "livewatch": memory reads while the target runs pause the run briefly
    // instead of returning busy; on only for the exact value "1".
    bool liveWatch = false;
    // "pipeline": block transfers over TCP keep several requests in flight;
    // off only for the exact value "0".
    bool pipeline = true;
};

// Parses the host's settings text. False, and nothing changed, when
// "gsaddr" of section "main" is missing or empty.
bool LoadDriverSettings(const char* text);

// Replaces the init commands by the script's lines that begin with "monitor"
// (after leading blanks and tabs). An unreadable file gives no commands.
void ReadInitScript(const std::string& path);

// The values of the last successful load (all empty before the first).
const DriverSettings& CurrentDriverSettings();

// The monitor lines of the script of the last successful load, in file order.
const std::vector<std::string>& InitCommands();
