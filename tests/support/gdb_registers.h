// The registers gdb-multiarch shows on a stopped target, for comparing the
// driver's values with GDB's on the same server.
//
//     GdbRegisters gdb = ReadGdbRegisters(qemu.port());
//     if (gdb.unavailable) GTEST_SKIP() << gdb.error;
//     EXPECT_EQ(gdb.values["pc"], pc);
//
// GDB connects to 127.0.0.1:port (the server must be free to take a client:
// close the driver's connection first), loads the demo firmware's symbols,
// prints "info registers" and disconnects, leaving the target stopped. It
// runs on the Unix side through tests/support/gdb_registers.sh, natively and
// under Wine alike.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct GdbRegisters {
    bool ok = false;
    bool unavailable = false;   // gdb-multiarch is not installed, or no Unix side
    std::string error;
    std::map<std::string, uint32_t> values;   // by GDB's names: r0..r12, sp, lr, pc, xpsr or cpsr, ...
};

GdbRegisters ReadGdbRegisters(uint16_t port);
