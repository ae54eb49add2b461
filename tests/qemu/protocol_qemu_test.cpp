// The protocol core against QEMU's gdbstub running the demo firmware: open,
// the registers at the reset vector, register writes through "P" and the
// "G" fallback, a monitor command, close.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/qemu/qemu_registers.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/qemu_target.h"

TEST(QemuProtocol, RegistersMonitorAndClose) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    const std::vector<uint8_t> image = qemu.Image();
    ASSERT_GE(image.size(), 8u);

    ProtocolClient client(qemu.port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());
    EXPECT_EQ(0x1000, client->ServerPacketSize());
    EXPECT_EQ(0x1000, client->PacketBufferSize());
    EXPECT_EQ(0x1000, client->RequestPacketSize());

    // Halted at reset: the stack pointer and pc come from the vector table.
    int result = -1;
    std::vector<uint32_t> regs = FetchAll(client, &result);
    ASSERT_EQ(0, result);
    EXPECT_EQ(Word(image, 4) & ~1u, regs[15]);
    ExpectResetRegisters(regs, image, qemu.Symbol("reset_handler"));

    ExpectWritesThroughPAndG(client, regs);

    // A monitor command: QEMU passes its output as "O" packets, then "OK".
    char output[RDP_MONITOR_OUTPUT_SIZE];
    std::strcpy(output, "unchanged");
    const char* command = "info version";
    EXPECT_EQ(0, client->Command(RDP_CMD_MONITOR, reinterpret_cast<uintptr_t>(command), output));
    EXPECT_STREQ("unchanged", output);
    const char* unknown = "no-such-command";
    EXPECT_EQ(0, client->Command(RDP_CMD_MONITOR, reinterpret_cast<uintptr_t>(unknown), output));
    EXPECT_STREQ("unchanged", output);

    // "k" is acknowledged, and QEMU quits on it.
    EXPECT_EQ(0, client->Close());
    EXPECT_TRUE(qemu.WaitExited(10000));
}
