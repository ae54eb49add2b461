/*
 * Starts a shell script on one end of a loopback socket pair and talks to it in lines over the
 * other end. Received bytes collect in pending_ until a line is whole, and the socket's end or a
 * receive error sets ended_. Start() drops an earlier connection first, and Stop() asks the script
 * to end and drains its output before Close() resets the state.
 */
#include "tests/support/unix_helper.h"

#include <cstring>

#include "platform/host_system.h"
#include "platform/sync.h"

namespace {

// Both command-line splitters (the POSIX one of the platform layer and Wine's
// for Unix programs) follow the Windows rules: blanks separate, double quotes
// group.
std::string QuoteArgument(const std::string& arg) {
    if (arg.find_first_of(" \t") == std::string::npos) return arg;
    return "\"" + arg + "\"";
}

// A connected pair of loopback sockets; false when the system refused one.
bool MakeSocketPair(plat::SocketFd* mine, plat::SocketFd* theirs) {
    uint16_t port = 0;
    plat::SocketFd listener = plat::SocketListenLoopback(0, &port);
    if (listener < 0) return false;
    plat::SocketFd a = plat::SocketCreateTcp();
    // The connection completes before anyone accepts it, because the listener queues it; one
    // thread can therefore do both ends.
    bool ok = a >= 0 && plat::SocketConnect(a, LoopbackAddress(), port) == plat::kConnectDone;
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

}  // namespace

uint32_t LoopbackAddress() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t value;
    // Copying the bytes keeps network order on a host of either endianness.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

bool UnixSideAvailable() { return !plat::PathFromUnix("/bin/sh").empty(); }

bool UnixHelper::Start(const std::string& script, const std::vector<std::string>& args) {
    Close();
    // Has to follow Close(), which sets the flag to true.
    ended_ = false;
    error_.clear();
    const std::string shell = plat::PathFromUnix("/bin/sh");
    if (shell.empty()) {
        error_ = "no Unix system to run scripts on";
        return false;
    }
    plat::SocketFd childEnd = -1;
    if (!MakeSocketPair(&control_, &childEnd)) {
        error_ = "no loopback sockets";
        return false;
    }
    std::string command = QuoteArgument(shell) + " " + QuoteArgument(script);
    for (const std::string& arg : args) command += " " + QuoteArgument(arg);
    const bool started = plat::StartProcessOnSocket(command.c_str(), childEnd);
    // The script must hold the only copy of its end: one kept open here would hide the script's
    // exit, and ReadLine() would see time-outs instead of the end of the stream.
    plat::SocketClose(childEnd);
    if (!started) {
        error_ = "cannot run " + command;
        Close();
        return false;
    }
    return true;
}

bool UnixHelper::ReadLine(std::string* line, int timeoutMs) {
    // Fixed once for the whole call, so a script that sends fragments cannot stretch the wait. A
    // negative time-out counts as 0.
    const uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        // Buffered lines come first, so those received before the script ended are still delivered
        // one per call.
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line->assign(pending_, 0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (ended_ || control_ < 0) return false;
        const uint64_t now = plat::MonotonicMs();
        // Past the deadline this is 0 and the select only polls, so data already there is still
        // taken. 1500 ms gives 1 s and 500000 us.
        const uint64_t left = now < deadline ? deadline - now : 0;
        fd_set readable;
        FD_ZERO(&readable);
        plat::FdSetAdd(control_, &readable);
        timeval tv;
        tv.tv_sec = static_cast<long>(left / 1000);
        tv.tv_usec = static_cast<long>((left % 1000) * 1000);
        const int ready = plat::SocketSelect(static_cast<int>(control_) + 1, &readable, nullptr, nullptr, &tv);
        if (ready == 0) return false;
        char buffer[512];
        const int n = ready < 0 ? -1 : plat::SocketRecv(control_, buffer, sizeof buffer);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

void UnixHelper::Send(const std::string& text) {
    if (control_ < 0) return;
    size_t sent = 0;
    while (sent < text.size()) {
        // One call may take only part of the text; the loop goes on from there and gives up
        // silently on an error.
        const int n = plat::SocketSend(control_, text.data() + sent, static_cast<int>(text.size() - sent));
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void UnixHelper::Stop(int timeoutMs) {
    if (control_ < 0) return;
    if (!ended_) {
        Send("stop\n");
        // The script ends after what it drives; its end closes the socket.
        const uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
        std::string line;
        while (!ended_ && plat::MonotonicMs() < deadline) ReadLine(&line, 1000);
    }
    Close();
}

void UnixHelper::Close() {
    if (control_ >= 0) plat::SocketClose(control_);
    control_ = -1;
    // Unread lines are lost here and must not turn up in the next script's output.
    pending_.clear();
    ended_ = true;
}
