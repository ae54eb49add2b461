/*
 * Runs a helper script against the server's port and turns its output lines into a register map.
 * The script ends its answer with "end", or says "missing" when GDB cannot be run; a silent or
 * broken-off helper ends the loop without either word.
 */
#include "tests/support/gdb_registers.h"

#include <cstdlib>

#include "tests/support/unix_helper.h"

namespace {

const char* const kUnixScript = QMX_SOURCE_DIR "/tests/support/gdb_registers.sh";
const char* const kUnixElf = QMX_BINARY_DIR "/demo/demo_firmware.elf";

// GDB's start and its exchanges with the server, on a loaded machine.
constexpr int kLineTimeoutMs = 40000;
constexpr int kStopTimeoutMs = 5000;

}  // namespace

GdbRegisters ReadGdbRegisters(uint16_t port) {
    GdbRegisters result;
    if (!UnixSideAvailable()) {
        result.unavailable = true;
        result.error = "no Unix system to run gdb-multiarch on";
        return result;
    }
    UnixHelper helper;
    if (!helper.Start(kUnixScript, {kUnixElf, std::to_string(port)})) {
        result.error = helper.error();
        return result;
    }
    std::string line;
    while (helper.ReadLine(&line, kLineTimeoutMs)) {
        if (line == "missing") {
            result.unavailable = true;
            result.error = "gdb-multiarch is not installed";
            break;
        }
        if (line == "end") {
            // An "end" with no register before it counts as a failure.
            result.ok = !result.values.empty();
            if (!result.ok) result.error = "gdb-multiarch showed no registers";
            break;
        }
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        // Base 16 accepts a 0x prefix: "pc 0x1a4" stores 420 under "pc". A repeated name
        // overwrites the earlier value.
        result.values[line.substr(0, blank)] =
            static_cast<uint32_t>(std::strtoul(line.c_str() + blank + 1, nullptr, 16));
    }
    // Reached with no error set when ReadLine failed before either closing word.
    if (!result.ok && !result.unavailable && result.error.empty()) result.error = "gdb-multiarch did not answer";
    helper.Stop(kStopTimeoutMs);
    return result;
}
