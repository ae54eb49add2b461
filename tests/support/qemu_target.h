// A real GDB server for tests: QEMU's gdbstub on the lm3s6965evb board (a
// Cortex-M3 with 256 KiB flash at 0 and 64 KiB RAM at 0x20000000) running the
// demo firmware of demo/firmware, or on another board named at construction.
//
//     QemuTarget qemu;
//     QMX_START_QEMU_OR_SKIP(qemu);      // skips the test when QEMU or the firmware is missing
//     ... connect to 127.0.0.1:qemu.port() ...
//     uint32_t tick = qemu.Symbol("tick_count");
//
// QEMU starts halted at the reset vector (-S) with its gdbstub on a free
// loopback port (semihosting handed to the client as File-I/O requests); it serves one client at a time and remains after a client
// detaches. Its answer to "k" is to quit, so a driver session's close ends
// QEMU; Restart() gives a fresh one.
//
// The same code works natively and in Windows test programs under Wine, where
// QEMU is a Unix program: it is started through /bin/sh and
// tests/support/qemu_target.sh on a control socket (see
// platform/host_system.h), and that script stops QEMU when this object says so
// or when the test program ends in any way, so no QEMU is ever left behind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tests/support/unix_helper.h"

class QemuTarget {
public:
    // Another board that runs the demo firmware (flash at 0, RAM at
    // 0x20000000) may be named, such as "mps2-an386" (a Cortex-M4).
    explicit QemuTarget(std::string board = "lm3s6965evb");
    ~QemuTarget();  // stops QEMU and waits (bounded) until it has gone
    QemuTarget(const QemuTarget&) = delete;
    QemuTarget& operator=(const QemuTarget&) = delete;

    // Starts QEMU and waits until its gdbstub listens. False when
    // it could not: unavailable() then tells whether QEMU or the firmware is
    // simply missing (skip), error() says what happened.
    bool Start();
    // Stops QEMU (if it still runs) and waits until it has ended.
    void Stop();
    bool Restart();
    // Waits up to timeoutMs for QEMU to end by itself (for instance after "k").
    bool WaitExited(int timeoutMs);

    bool unavailable() const { return unavailable_; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }

    // The address of a firmware symbol, with the Thumb bit of functions
    // cleared; 0 for an unknown name (no firmware symbol lives at 0 but the
    // vector table).
    uint32_t Symbol(const std::string& name);
    bool HasSymbol(const std::string& name);

    // Firmware files, named as this process opens them (DOS names under Wine).
    std::string ElfPath() const;
    std::string ImagePath() const;   // demo_firmware.bin, the flash image from address 0
    std::string SymbolsPath() const; // demo_firmware.sym, nm's listing
    // The flash image; empty when it cannot be read.
    std::vector<uint8_t> Image() const;

    // Board facts.
    static constexpr uint32_t kFlashBase = 0x00000000;
    static constexpr uint32_t kFlashSize = 256 * 1024;
    static constexpr uint32_t kRamBase = 0x20000000;
    static constexpr uint32_t kRamSize = 64 * 1024;

private:
    bool StartOnce(bool* retry);
    bool LoadSymbols();

    std::string board_;
    UnixHelper helper_;          // the script that owns QEMU
    bool exited_ = false;
    bool unavailable_ = false;
    std::string error_;
    uint16_t port_ = 0;
    bool symbolsLoaded_ = false;
    std::map<std::string, uint32_t> symbols_;
};

// Starts the target in a test body, or skips the test when QEMU or the
// firmware is not installed/built; any other failure to start fails the test.
#define QMX_START_QEMU_OR_SKIP(target)                                         \
    do {                                                                       \
        if (!(target).Start()) {                                               \
            if ((target).unavailable()) GTEST_SKIP() << (target).error();      \
            FAIL() << "QEMU did not start: " << (target).error();              \
        }                                                                      \
    } while (0)
