/*
 * Runs QEMU through a Unix-side shell script and learns its state from the lines the script sends
 * back. Start checks that the firmware and a Unix system are there, then lets StartOnce pick a
 * port, launch the script and wait for its first line, trying again when the port was lost to
 * another program. WaitExited reads further lines from the same helper, and Stop ends the script
 * and with it QEMU. The exit flag, the port and the error text carry the outcome between these
 * calls. Symbols are read from the listing on first use and kept across restarts.
 */
#include "tests/support/qemu_target.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/host_system.h"
#include "tests/support/symbol_table.h"
#include "platform/sync.h"
#include "tests/support/unix_helper.h"

namespace {

// Unix names: QEMU and the script run on the Unix side in both builds.
const char* const kUnixElf = QMX_BINARY_DIR "/demo/demo_firmware.elf";
const char* const kUnixBin = QMX_BINARY_DIR "/demo/demo_firmware.bin";
const char* const kUnixSym = QMX_BINARY_DIR "/demo/demo_firmware.sym";
const char* const kUnixScript = QMX_SOURCE_DIR "/tests/support/qemu_target.sh";

// Generous: a Wine process start and QEMU's start on a loaded CI machine.
constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 15000;
constexpr int kPortAttempts = 5;

// Listening on port 0 lets the system choose a free port. The probe is closed again so that QEMU
// can bind the number; until it does, another program may take it, which the retry in Start
// covers. 0 means that no loopback socket could be opened.
uint16_t PickFreePort() {
    uint16_t port = 0;
    plat::SocketFd probe = plat::SocketListenLoopback(0, &port);
    if (probe < 0) return 0;
    plat::SocketClose(probe);
    return port;
}


}  // namespace

QemuTarget::QemuTarget(std::string board) : board_(std::move(board)) {}

QemuTarget::~QemuTarget() { Stop(); }

std::string QemuTarget::ElfPath() const { return plat::PathFromUnix(kUnixElf); }
std::string QemuTarget::ImagePath() const { return plat::PathFromUnix(kUnixBin); }
std::string QemuTarget::SymbolsPath() const { return plat::PathFromUnix(kUnixSym); }

std::vector<uint8_t> QemuTarget::Image() const {
    std::vector<uint8_t> image;
    std::string path = ImagePath();
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) return image;
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) image.insert(image.end(), buffer, buffer + n);
    std::fclose(f);
    return image;
}

// A failed read leaves the flag false, so the next lookup tries the file again.
bool QemuTarget::LoadSymbols() {
    if (!symbolsLoaded_) symbolsLoaded_ = ReadSymbolTable(SymbolsPath(), &symbols_);
    return symbolsLoaded_;
}

uint32_t QemuTarget::Symbol(const std::string& name) {
    if (!LoadSymbols()) return 0;
    auto it = symbols_.find(name);
    return it == symbols_.end() ? 0 : it->second;
}

// Tells a symbol at address 0 from an unknown name, for which Symbol gives 0 in both cases.
bool QemuTarget::HasSymbol(const std::string& name) {
    return LoadSymbols() && symbols_.count(name) != 0;
}

bool QemuTarget::Start() {
    Stop();
    // The outcome of an earlier start must not show through: callers decide between skipping and
    // failing by these two members.
    error_.clear();
    unavailable_ = false;
    std::string elf = ElfPath();
    if (elf.empty() || !plat::PathExists(elf.c_str())) {
        unavailable_ = true;
        error_ = std::string("demo firmware not built: ") + kUnixElf;
        return false;
    }
    if (!UnixSideAvailable()) {
        unavailable_ = true;
        error_ = "no Unix system to run QEMU on";
        return false;
    }
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        bool retry = false;
        if (StartOnce(&retry)) return true;
        // Ends the script of the failed attempt, also when no other attempt follows. The error
        // text and the unavailable flag survive it for the caller.
        Stop();
        if (!retry) return false;
    }
    return false;
}

bool QemuTarget::StartOnce(bool* retry) {
    *retry = false;
    exited_ = false;
    port_ = PickFreePort();
    if (port_ == 0) {
        error_ = "no loopback sockets";
        return false;
    }
    if (!helper_.Start(kUnixScript, {kUnixElf, std::to_string(port_), board_})) {
        error_ = helper_.error();
        return false;
    }
    std::string line;
    if (!helper_.ReadLine(&line, kStartTimeoutMs)) {
        // ReadLine fails both when the time is up and when the script has gone; ended() tells
        // which message fits.
        error_ = helper_.ended() ? "the QEMU start script ended unexpectedly"
                                 : "QEMU's gdbstub did not listen on port " + std::to_string(port_) + " within " +
                                       std::to_string(kStartTimeoutMs / 1000) + " s";
        return false;
    }
    if (line == "missing") {
        unavailable_ = true;
        error_ = "qemu-system-arm is not installed";
        return false;
    }
    if (line == "started") return true;
    // The prefix is seven characters long, so substr(7) below leaves the code: "exited 1" gives
    // "1". The lines that follow are joined into one text, "a" and "b" becoming "a | b", until
    // ReadLine fails.
    if (line.compare(0, 7, "exited ") == 0) {
        exited_ = true;
        std::string details;
        std::string more;
        while (helper_.ReadLine(&more, 2000)) details += (details.empty() ? "" : " | ") + more;
        *retry = details.find("in use") != std::string::npos;  // another program took the port first
        error_ = "QEMU exited (code " + line.substr(7) + ") before serving: " + details;
        return false;
    }
    error_ = "unexpected answer of the QEMU start script: " + line;
    return false;
}

bool QemuTarget::WaitExited(int timeoutMs) {
    uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    std::string line;
    while (!exited_ && !helper_.ended()) {
        // The remaining time is worked out anew for each line, so other lines from the script
        // cannot stretch the wait past the deadline.
        uint64_t now = plat::MonotonicMs();
        if (now >= deadline) break;
        if (helper_.ReadLine(&line, static_cast<int>(deadline - now)) && line.compare(0, 7, "exited ") == 0)
            exited_ = true;
    }
    return exited_ || helper_.ended();
}

void QemuTarget::Stop() {
    if (!helper_.open()) return;
    // The script ends after QEMU.
    helper_.Stop(kStopTimeoutMs);
    port_ = 0;
}

bool QemuTarget::Restart() {
    Stop();
    return Start();
}
