// The thread queries against QEMU's gdbstub running the demo firmware: one
// CPU, so one thread, number 1.
#include <gtest/gtest.h>

#include <cstdint>

#include "rsp/rdp.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/qemu_target.h"

TEST(QemuQueries, CurrentThreadAndThreadList) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    ProtocolClient client(qemu.port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());

    int32_t thread = RDP_NO_THREAD;
    EXPECT_EQ(0, client->Command(RDP_CMD_CURRENT_THREAD, reinterpret_cast<uintptr_t>(&thread), nullptr));
    EXPECT_EQ(1, thread);

    RdpThreadList threads;
    EXPECT_EQ(0, client->Command(RDP_CMD_THREAD_LIST, reinterpret_cast<uintptr_t>(&threads), nullptr));
    EXPECT_EQ(RdpThreadList{1}, threads);

    EXPECT_EQ(0, client->Command(RDP_CMD_THREAD_ALIVE, 1, nullptr));
    EXPECT_EQ(0, client->Command(RDP_CMD_SET_THREAD, 1, nullptr));
    // QEMU's system emulation keeps no section offsets and no library list.
    RdpSectionOffsets offsets{1, 2, 3};
    EXPECT_EQ(1, client->Command(RDP_CMD_SECTION_OFFSETS, reinterpret_cast<uintptr_t>(&offsets), nullptr));
    RdpLibraryQuery query{};
    EXPECT_EQ(1, client->Command(RDP_CMD_LIBRARY_ADDRESS, reinterpret_cast<uintptr_t>(&query), nullptr));
}
