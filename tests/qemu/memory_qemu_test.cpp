// Memory transfers against QEMU's gdbstub with the demo firmware: large
// blocks, repeated in one session, must keep within the packet size the
// server announced and come back byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/sync.h"
#include "rsp/gdb_protocol.h"
#include "rsp/rdp.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/qemu_target.h"

namespace {

// Every byte value, and the ones "X" escapes, in a different order per seed.
std::vector<uint8_t> Pattern(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<uint8_t>(seed >> 24);
    }
    for (size_t i = 0; i < count; i += 61) bytes[i] = "$#}*"[(i / 61) % 4];
    return bytes;
}

size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? SIZE_MAX : std::min(a.size(), b.size());
}

}  // namespace

TEST(QemuMemory, RamBlocksTwiceAndTheWholeFlash) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    ProtocolClient client(qemu.port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());
    const int32_t announced = client->ServerPacketSize();
    ASSERT_GT(announced, 0);

    std::vector<uint8_t> original(QemuTarget::kRamSize);
    ASSERT_EQ(0, ReadBlock(client, QemuTarget::kRamBase, &original));

    for (uint32_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> data = Pattern(QemuTarget::kRamSize, round);
        const uint64_t writeStart = plat::MonotonicUs();
        ASSERT_EQ(0, WriteBlock(client, QemuTarget::kRamBase, &data));
        const uint64_t readStart = plat::MonotonicUs();
        std::vector<uint8_t> back(QemuTarget::kRamSize, 0);
        ASSERT_EQ(0, ReadBlock(client, QemuTarget::kRamBase, &back));
        const uint64_t end = plat::MonotonicUs();
        EXPECT_EQ(SIZE_MAX, FirstDifference(data, back));
        std::printf("64 KiB RAM: write (\"%c\") %.1f ms, read %.1f ms (packet buffer %d, server's size %d)\n",
                    client->Support(PACKET_X) == SUPPORT_YES ? 'X' : 'M',
                    (readStart - writeStart) / 1000.0, (end - readStart) / 1000.0, client->PacketBufferSize(), announced);
        // However large the packet buffer grew, requests stay within what
        // the server accepts.
        EXPECT_LE(client->RequestPacketSize(), announced);
    }

    // An unaligned block straddling other data.
    std::vector<uint8_t> odd = Pattern(3001, 9);
    ASSERT_EQ(0, WriteBlock(client, QemuTarget::kRamBase + 0x1003, &odd));
    std::vector<uint8_t> oddBack(odd.size());
    ASSERT_EQ(0, ReadBlock(client, QemuTarget::kRamBase + 0x1003, &oddBack));
    EXPECT_EQ(SIZE_MAX, FirstDifference(odd, oddBack));

    ASSERT_EQ(0, WriteBlock(client, QemuTarget::kRamBase, &original));

    // The whole flash: the image from address 0, as the firmware file holds it.
    const std::vector<uint8_t> image = qemu.Image();
    ASSERT_FALSE(image.empty());
    ASSERT_LE(image.size(), QemuTarget::kFlashSize);
    std::vector<uint8_t> flash(QemuTarget::kFlashSize, 0);
    ASSERT_EQ(0, ReadBlock(client, QemuTarget::kFlashBase, &flash));
    flash.resize(image.size());
    EXPECT_EQ(SIZE_MAX, FirstDifference(image, flash));
    EXPECT_LE(client->RequestPacketSize(), announced);
}
