/*
 * Runs one server through the control script and turns the script's answer line into state: a port
 * on success, otherwise an error text and a flag telling a missing package from a real failure. A
 * failed Start() leaves the port at 0. Symbols are read on first use from a file chosen by the
 * server's name, so Symbol() needs no running server and the table survives Restart().
 */
#include "tests/support/server_target.h"

#include <cstdio>
#include <cstdlib>

#include "platform/host_system.h"
#include "tests/support/symbol_table.h"

namespace {

const char* const kUnixScript = QMX_SOURCE_DIR "/tests/servers/server.sh";
const char* const kUnixBuild = QMX_BINARY_DIR;

// A guest boot on a loaded CI machine, plus a Wine process start.
constexpr int kStartTimeoutMs = 180000;
constexpr int kStopTimeoutMs = 15000;

std::string SymbolsFile(const std::string& server) {
    std::string boards = std::string(kUnixBuild) + "/demo/";
    if (server == "lm3s6965evb") return boards + "demo_firmware.sym";
    // These exact names go before the prefix rule below, which would turn "gdbserver-tcp" into
    // demo_tcp.sym.
    if (server == "qemu-user" || server == "gdbserver" || server == "gdbserver-tcp")
        return boards + "boards/demo_linux.sym";
    // gdbserver-NAME serves demo_NAME.
    if (server.compare(0, 10, "gdbserver-") == 0) return boards + "boards/demo_" + server.substr(10) + ".sym";
    if (server == "mgba") return boards + "boards/gba.sym";
    if (server == "desmume") return boards + "boards/nds.sym";
    return boards + "boards/" + server + ".sym";
}

}  // namespace

ServerTarget::ServerTarget(std::string server) : server_(std::move(server)) {}

ServerTarget::~ServerTarget() { Stop(); }

bool ServerTarget::Start() {
    Stop();
    error_.clear();
    unavailable_ = false;
    if (!UnixSideAvailable()) {
        unavailable_ = true;
        error_ = "no Unix system to run the server on";
        return false;
    }
    if (!helper_.Start(kUnixScript, {server_, kUnixBuild})) {
        error_ = helper_.error();
        return false;
    }
    std::string line;
    if (!helper_.ReadLine(&line, kStartTimeoutMs)) {
        error_ = "the server start script did not answer";
        Stop();
        return false;
    }
    // "missing socat" splits into "missing" and "socat"; a line without a blank becomes the word
    // whole, with an empty rest.
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : std::string();
    if (word == "ready") {
        port_ = static_cast<uint16_t>(std::strtoul(rest.c_str(), nullptr, 10));
        // Text that is no number parses as 0 and falls through to the failure path.
        if (port_ != 0) return true;
    }
    unavailable_ = word == "missing";
    error_ = rest.empty() ? line : rest;
    Stop();
    return false;
}

void ServerTarget::Stop() {
    if (helper_.open()) helper_.Stop(kStopTimeoutMs);
    port_ = 0;
}

bool ServerTarget::Restart() {
    Stop();
    return Start();
}

bool ServerTarget::LoadSymbols() {
    // Only a successful read is remembered; after a failure the next call tries again.
    if (!symbolsLoaded_) symbolsLoaded_ = ReadSymbolTable(plat::PathFromUnix(SymbolsFile(server_).c_str()), &symbols_);
    return symbolsLoaded_;
}

uint32_t ServerTarget::Symbol(const std::string& name) {
    if (!LoadSymbols()) return 0;
    auto it = symbols_.find(name);
    return it == symbols_.end() ? 0 : it->second;
}
