// The protocol core against QEMU's gdbstub running the demo firmware: open,
// the registers at the reset vector, register writes through "P" and the
// "G" fallback, a monitor command, close.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/qemu_target.h"

namespace {

uint32_t Word(const std::vector<uint8_t>& image, size_t offset) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v |= static_cast<uint32_t>(image[offset + j]) << (8 * j);
    return v;
}

std::vector<uint32_t> FetchAll(ProtocolClient& client, int* result) {
    std::vector<uint32_t> numbers, values(17, 0xDEADBEEF);
    for (uint32_t r = 0; r <= 16; ++r) numbers.push_back(r);
    RdpRegFetch request{numbers.data(), values.data(), 17};
    *result = client->FetchReg(&request);
    return values;
}

}  // namespace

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
    EXPECT_EQ(qemu.Symbol("reset_handler"), regs[15]);
    EXPECT_EQ(Word(image, 0), regs[13]);
    EXPECT_EQ(0x01000000u, regs[16] & 0x01000000u);  // Thumb state

    // QEMU takes "P" once its target description was read.
    RdpRegStore store{0, 0x12345678};
    EXPECT_EQ(0, client->StoreReg(&store));
    EXPECT_EQ(SUPPORT_YES, client->Support(PACKET_P));
    // The "G" fallback sends the image back in the description's layout.
    ProtocolTestSeam::SetSupport(client.protocol(), PACKET_P, SUPPORT_NO);
    RdpRegStore second{1, 0xCAFEF00D};
    EXPECT_EQ(0, client->StoreReg(&second));
    // Read back from the server, not from the image.
    ProtocolTestSeam::SetRegisterImageStale(client.protocol(), true);
    std::vector<uint32_t> after = FetchAll(client, &result);
    ASSERT_EQ(0, result);
    EXPECT_EQ(0x12345678u, after[0]);
    EXPECT_EQ(0xCAFEF00Du, after[1]);
    for (int r = 2; r <= 16; ++r) EXPECT_EQ(regs[static_cast<size_t>(r)], after[static_cast<size_t>(r)]) << r;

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
