#include "tests/support/qemu_target.h"

#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/host_system.h"
#include "platform/sync.h"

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

// 127.0.0.1 in network byte order, whatever the host's order.
uint32_t Loopback() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Both command-line splitters (the POSIX one of the platform layer and Wine's
// for Unix programs) follow the Windows rules: blanks separate, double quotes
// group.
std::string QuoteArgument(const std::string& arg) {
    if (arg.find_first_of(" \t") == std::string::npos) return arg;
    return "\"" + arg + "\"";
}

uint16_t PickFreePort() {
    uint16_t port = 0;
    plat::SocketFd probe = plat::SocketListenLoopback(0, &port);
    if (probe < 0) return 0;
    plat::SocketClose(probe);
    return port;
}

// A connected pair of loopback sockets; false when the system refused one.
bool MakeSocketPair(plat::SocketFd* mine, plat::SocketFd* theirs) {
    uint16_t port = 0;
    plat::SocketFd listener = plat::SocketListenLoopback(0, &port);
    if (listener < 0) return false;
    plat::SocketFd a = plat::SocketCreateTcp();
    bool ok = a >= 0 && plat::SocketConnect(a, Loopback(), port) == plat::kConnectDone;
    plat::SocketFd b = ok ? plat::SocketAccept(listener) : -1;
    plat::SocketClose(listener);
    if (b < 0) {
        if (a >= 0) plat::SocketClose(a);
        return false;
    }
    *mine = a;
    *theirs = b;
    return true;
}

bool PortAccepts(uint16_t port) {
    plat::SocketFd s = plat::SocketCreateTcp();
    if (s < 0) return false;
    bool ok = plat::SocketConnect(s, Loopback(), port) == plat::kConnectDone;
    plat::SocketClose(s);
    return ok;
}

bool IsFunctionType(char type) { return type == 'T' || type == 't' || type == 'W' || type == 'w'; }

}  // namespace

QemuTarget::QemuTarget() = default;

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

bool QemuTarget::LoadSymbols() {
    if (symbolsLoaded_) return true;
    std::string path = SymbolsPath();
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!f) return false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long address = 0;
        char type = 0;
        char name[400];
        if (std::sscanf(line, "%lx %c %399s", &address, &type, name) != 3) continue;
        uint32_t value = static_cast<uint32_t>(address);
        if (IsFunctionType(type)) value &= ~1u;
        symbols_.emplace(name, value);  // the first of duplicate names wins
    }
    std::fclose(f);
    symbolsLoaded_ = true;
    return true;
}

uint32_t QemuTarget::Symbol(const std::string& name) {
    if (!LoadSymbols()) return 0;
    auto it = symbols_.find(name);
    return it == symbols_.end() ? 0 : it->second;
}

bool QemuTarget::HasSymbol(const std::string& name) {
    return LoadSymbols() && symbols_.count(name) != 0;
}

bool QemuTarget::Start() {
    Stop();
    error_.clear();
    unavailable_ = false;
    std::string elf = ElfPath();
    if (elf.empty() || !plat::PathExists(elf.c_str())) {
        unavailable_ = true;
        error_ = std::string("demo firmware not built: ") + kUnixElf;
        return false;
    }
    if (plat::PathFromUnix("/bin/sh").empty()) {
        unavailable_ = true;
        error_ = "no Unix system to run QEMU on";
        return false;
    }
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        bool retry = false;
        if (StartOnce(&retry)) return true;
        Stop();
        if (!retry) return false;
    }
    return false;
}

bool QemuTarget::StartOnce(bool* retry) {
    *retry = false;
    pending_.clear();
    controlEnded_ = false;
    exited_ = false;
    port_ = PickFreePort();
    plat::SocketFd childEnd = -1;
    if (port_ == 0 || !MakeSocketPair(&control_, &childEnd)) {
        error_ = "no loopback sockets";
        return false;
    }
    std::string command = QuoteArgument(plat::PathFromUnix("/bin/sh")) + " " + QuoteArgument(kUnixScript) +
                          " " + QuoteArgument(kUnixElf) + " " + std::to_string(port_);
    bool started = plat::StartProcessOnSocket(command.c_str(), childEnd);
    plat::SocketClose(childEnd);
    if (!started) {
        error_ = "cannot run /bin/sh: " + command;
        return false;
    }
    std::string line;
    if (!ReadControlLine(&line, kStartTimeoutMs)) {
        error_ = "the QEMU start script did not answer";
        return false;
    }
    if (line == "missing") {
        unavailable_ = true;
        error_ = "qemu-system-arm is not installed";
        return false;
    }
    if (line != "started") {
        error_ = "unexpected answer of the QEMU start script: " + line;
        return false;
    }
    return WaitForGdbPort(kStartTimeoutMs, retry);
}

bool QemuTarget::WaitForGdbPort(int timeoutMs, bool* retry) {
    uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        std::string line;
        // Doubles as the pause between two connection attempts.
        if (ReadControlLine(&line, 50) && line.compare(0, 7, "exited ") == 0) {
            exited_ = true;
            std::string code = line.substr(7);
            std::string details;
            while (ReadControlLine(&line, 2000)) details += (details.empty() ? "" : " | ") + line;
            *retry = details.find("in use") != std::string::npos;  // the port was taken meanwhile
            error_ = "QEMU exited (code " + code + ") before serving: " + details;
            return false;
        }
        if (controlEnded_) {
            error_ = "the QEMU start script ended unexpectedly";
            return false;
        }
        if (PortAccepts(port_)) return true;
        if (plat::MonotonicMs() >= deadline) {
            error_ = "QEMU's gdbstub did not accept connections on port " + std::to_string(port_);
            return false;
        }
    }
}

bool QemuTarget::ReadControlLine(std::string* line, int timeoutMs) {
    uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line->assign(pending_, 0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (controlEnded_ || control_ < 0) return false;
        uint64_t now = plat::MonotonicMs();
        uint64_t left = now < deadline ? deadline - now : 0;
        fd_set readable;
        FD_ZERO(&readable);
        plat::FdSetAdd(control_, &readable);
        timeval tv;
        tv.tv_sec = static_cast<long>(left / 1000);
        tv.tv_usec = static_cast<long>((left % 1000) * 1000);
        int ready = plat::SocketSelect(static_cast<int>(control_) + 1, &readable, nullptr, nullptr, &tv);
        if (ready < 0) {
            controlEnded_ = true;
            return false;
        }
        if (ready == 0) return false;
        char buffer[512];
        int n = plat::SocketRecv(control_, buffer, sizeof buffer);
        if (n <= 0) {
            controlEnded_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

bool QemuTarget::WaitExited(int timeoutMs) {
    uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    std::string line;
    while (!exited_ && !controlEnded_ && control_ >= 0) {
        uint64_t now = plat::MonotonicMs();
        if (now >= deadline) break;
        if (ReadControlLine(&line, static_cast<int>(deadline - now)) && line.compare(0, 7, "exited ") == 0)
            exited_ = true;
    }
    return exited_ || controlEnded_ || control_ < 0;
}

void QemuTarget::Stop() {
    if (control_ < 0) return;
    if (!controlEnded_) {
        plat::SocketSend(control_, "stop\n", 5);
        // The script ends after QEMU; its end closes the socket.
        uint64_t deadline = plat::MonotonicMs() + kStopTimeoutMs;
        std::string line;
        while (!controlEnded_ && plat::MonotonicMs() < deadline) ReadControlLine(&line, 1000);
    }
    CloseControl();
}

void QemuTarget::CloseControl() {
    if (control_ >= 0) plat::SocketClose(control_);
    control_ = -1;
    pending_.clear();
    controlEnded_ = true;
    port_ = 0;
}

bool QemuTarget::Restart() {
    Stop();
    return Start();
}
