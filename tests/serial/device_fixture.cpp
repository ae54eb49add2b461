/*
 * Backs the serial and pipe tests with a pair of linked COM ports and a two-thread byte relay.
 * Starting a pair picks the folder of port links, has a helper script create two ports in it, and
 * waits for the script's one-line verdict. The relay connects a TCP socket first, then runs one
 * thread per direction over the same socket and device, so both must stay valid until the threads
 * are joined.
 */
#include "tests/serial/device_fixture.h"

#include <cstring>
#include <random>

#include "platform/host_system.h"
#include "platform/serial_port.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/serial_seam.h"
#include "tests/support/unix_helper.h"

namespace {

const char* const kUnixScript = QMX_SOURCE_DIR "/tests/serial/pty_pair.sh";

// Generous: a Wine process start and socat's on a loaded machine.
constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 15000;

// The Unix folder whose comN entries name this process's COM ports: Wine's,
// or (natively) a scratch folder that the process is told to use.
std::string LinkFolder() {
    // Chosen once per process, so every pair puts its links in the same folder. The inner static
    // keeps the scratch folder alive after the lambda returns; an empty result means the folder
    // could not be set.
    static const std::string folder = [] {
        std::string known = plat::SerialPortLinkFolder();
        if (!known.empty()) return known;
        static ScratchFolder scratch;
        const std::string path = scratch.path().string();
        return plat::SetSerialPortLinkFolder(path.c_str()) ? path : std::string();
    }();
    return folder;
}

// A send may take only part of the data: if 300 of 512 bytes go out, the next pass sends the
// remaining 212.
bool SendAll(plat::SocketFd s, const uint8_t* data, int length) {
    while (length > 0) {
        const int sent = plat::SocketSend(s, data, length);
        if (sent <= 0) return false;
        data += sent;
        length -= sent;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- PtyPair

PtyPair::~PtyPair() { Stop(); }

bool PtyPair::Start() {
    if (!UnixSideAvailable()) {
        unavailable_ = true;
        error_ = "no Unix system to run socat on";
        return false;
    }
    const std::string folder = LinkFolder();
    if (folder.empty()) {
        unavailable_ = true;
        error_ = "COM ports of this system are not named through a folder of links";
        return false;
    }
    if (!helper_.Start(kUnixScript, {folder + "/com" + std::to_string(portA_),
                                     folder + "/com" + std::to_string(portB_)})) {
        error_ = helper_.error();
        return false;
    }
    std::string line;
    if (!helper_.ReadLine(&line, kStartTimeoutMs)) {
        error_ = "the pseudo-terminal script did not answer";
        return false;
    }
    // Only a missing prerequisite sets unavailable_, which turns the failure into a skip; any line
    // other than "ready" becomes the error text of a real failure.
    if (line == "missing") {
        unavailable_ = true;
        error_ = "socat is not installed";
        return false;
    }
    if (line != "ready") {
        error_ = line;
        return false;
    }
    return true;
}

void PtyPair::Stop() { helper_.Stop(kStopTimeoutMs); }

// ---------------------------------------------------------------- helpers

SerialParams SerialAt(int port) { return SerialParams{port, 115200, 8, 0, 0}; }

// The random salt separates processes and the counter separates calls within one: with salt 7 the
// names end in 7-0, then 7-1.
std::string UniquePipeName() {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    return "qmx-test-" + std::to_string(salt) + "-" + std::to_string(counter++);
}

std::string ReadBytes(CSerial& serial, size_t count, int timeoutMs) {
    std::string bytes;
    while (bytes.size() < count) {
        uint8_t byte = 0;
        const int r = serial.Read(&byte, timeoutMs);
        // A result of 0 is retried with a fresh time-out; anything else but 1 ends the read with
        // what has been gathered.
        if (r == 0) continue;
        if (r != 1) break;
        bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

// ---------------------------------------------------------------- relay

int SerialEnd::Read(uint8_t* buffer, int length, int timeoutMs) {
    uint8_t byte = 0;
    const int r = serial_.Read(&byte, timeoutMs);
    // Both results mean no byte yet, so the relay keeps polling; other negative values end its
    // loop.
    if (r == 0 || r == -2) return 0;
    if (r < 0) return -1;
    int n = 0;
    // Needs length to be at least 1. Only the first byte is waited for; the rest are taken with a
    // zero time-out, so a burst travels as one chunk.
    buffer[n++] = byte;
    while (n < length && serial_.Read(&byte, 0) == 1) buffer[n++] = byte;
    return n;
}

bool SerialEnd::Write(const uint8_t* data, int length) {
    return SerialTestSeam::Transport(serial_) && SerialTestSeam::Transport(serial_)->Write(data, length) == 0;
}

ByteRelay::ByteRelay(DeviceEnd& device, uint16_t port) : device_(device) {
    socket_ = plat::SocketCreateTcp();
    if (socket_ < 0) return;
    if (plat::SocketConnect(socket_, LoopbackAddress(), port) != plat::kConnectDone) {
        plat::SocketClose(socket_);
        socket_ = -1;
        return;
    }
    plat::SocketSetNoDelay(socket_, true);
    up_ = std::thread(&ByteRelay::DeviceToSocket, this);
    down_ = std::thread(&ByteRelay::SocketToDevice, this);
}

// Each loop waits at most about 100 ms before it looks at stop_ again. The socket is closed only
// after both joins, because both threads use it.
ByteRelay::~ByteRelay() {
    stop_ = true;
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
    if (socket_ >= 0) plat::SocketClose(socket_);
}

void ByteRelay::DeviceToSocket() {
    uint8_t buffer[512];
    while (!stop_) {
        const int n = device_.Read(buffer, sizeof buffer, 100);
        if (n < 0) break;
        if (n > 0 && !SendAll(socket_, buffer, n)) break;
    }
    // The server sees the device's end as the end of its connection.
    plat::SocketShutdown(socket_);
}

void ByteRelay::SocketToDevice() {
    uint8_t buffer[512];
    while (!stop_) {
        // select overwrites the set and may change the timeval, so both are rebuilt on every pass.
        fd_set readable;
        FD_ZERO(&readable);
        plat::FdSetAdd(socket_, &readable);
        timeval tv{0, 100000};
        const int ready = plat::SocketSelect(static_cast<int>(socket_) + 1, &readable, nullptr, nullptr, &tv);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int n = plat::SocketRecv(socket_, buffer, sizeof buffer);
        if (n <= 0 || !device_.Write(buffer, n)) break;
    }
}
