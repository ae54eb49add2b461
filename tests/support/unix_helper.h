// A shell script run on the Unix side with a loopback control socket as its
// standard input and output, from native test programs and from Windows test
// programs under Wine alike (Wine gives a Unix child no usable process handle,
// so the socket is the whole link: the script reports on it and ends when it
// closes). QEMU and socat are driven this way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

class UnixHelper {
public:
    UnixHelper() = default;
    ~UnixHelper() { Close(); }
    UnixHelper(const UnixHelper&) = delete;
    UnixHelper& operator=(const UnixHelper&) = delete;

    // Runs "/bin/sh SCRIPT ARGS..." (Unix paths). False, with error(), when
    // it could not be started.
    bool Start(const std::string& script, const std::vector<std::string>& args);
    // One line from the script; false on time-out or once it has ended.
    bool ReadLine(std::string* line, int timeoutMs);
    void Send(const std::string& text);
    // Sends "stop" and waits (bounded) until the script has ended, then closes.
    void Stop(int timeoutMs);
    void Close();

    bool open() const { return control_ >= 0; }
    bool ended() const { return ended_; }
    const std::string& error() const { return error_; }

private:
    plat::SocketFd control_ = -1;
    std::string pending_;  // bytes after the last whole line
    bool ended_ = false;
    std::string error_;
};

// True when the system has a Unix side to run scripts on (always natively;
// under Wine when its Unix file system is reachable).
bool UnixSideAvailable();

// 127.0.0.1 in network byte order.
uint32_t LoopbackAddress();
