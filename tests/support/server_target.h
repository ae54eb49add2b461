// The other real GDB servers for tests, started by tests/servers/server.sh
// with the demo program (see the README's "Other GDB servers"): QEMU's
// gdbstub on more boards, QEMU's user mode, GNU gdbserver in an ARM Linux
// guest (with the demo or one of its variants, on a UART or over TCP) and
// the GDB stubs of two emulators, by the script's names ("mps2-an386",
// "qemu-user", "gdbserver", "gdbserver-threads", "gdbserver-tcp", "mgba"...).
//
//     ServerTarget server("gdbserver");
//     QMX_START_SERVER_OR_SKIP(server);  // skips when a package is missing
//     ... connect to 127.0.0.1:server.port() ...
//     uint32_t tick = server.Symbol("demo_tick");
//
// The server is halted at the program's first instruction. Natively and
// under Wine alike it is owned by the script on a control socket (see
// unix_helper.h), which stops it when this object says so or when the test
// program ends in any way. The user-mode stub takes one client only, and
// gdbserver has no program left after "k": a new session needs Restart().
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tests/support/unix_helper.h"

class ServerTarget {
public:
    explicit ServerTarget(std::string server);
    ~ServerTarget();  // stops the server and waits (bounded) until it has gone
    ServerTarget(const ServerTarget&) = delete;
    ServerTarget& operator=(const ServerTarget&) = delete;

    // Starts the server and waits until it answers. False when it could not:
    // unavailable() then tells whether a package or program is simply
    // missing (skip), error() says what happened.
    bool Start();
    void Stop();
    bool Restart();

    bool unavailable() const { return unavailable_; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }
    const std::string& name() const { return server_; }

    // The address of a symbol of the server's program, with the Thumb bit of
    // functions cleared; 0 for an unknown name.
    uint32_t Symbol(const std::string& name);

private:
    bool LoadSymbols();

    std::string server_;
    UnixHelper helper_;
    bool unavailable_ = false;
    std::string error_;
    uint16_t port_ = 0;
    bool symbolsLoaded_ = false;
    std::map<std::string, uint32_t> symbols_;
};

#define QMX_START_SERVER_OR_SKIP(target)                                                   \
    do {                                                                                   \
        if (!(target).Start()) {                                                           \
            if ((target).unavailable()) GTEST_SKIP() << (target).error();                  \
            FAIL() << (target).name() << " did not start: " << (target).error();           \
        }                                                                                  \
    } while (0)
