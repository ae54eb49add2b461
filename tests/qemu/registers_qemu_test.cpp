// Registers through QEMU's target description, on lm3s6965evb (Cortex-M3)
// and mps2-an386 (Cortex-M4, whose description adds the VFP registers):
// QEMU lays out "g" by its description once that was read, so the legacy
// offset of xPSR would read nothing. The values at reset and at a
// breakpoint equal what gdb-multiarch shows on the same stopped target;
// writes go through "P" and the "G" fallback.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/gdb_registers.h"
#include "tests/support/protocol_fixture.h"
#include "tests/qemu/qemu_registers.h"
#include "tests/support/protocol_seam.h"
#include "tests/support/qemu_target.h"

namespace {

// GDB's names of the host registers 0-16.
std::string GdbName(uint32_t r) {
    if (r == 13) return "sp";
    if (r == 14) return "lr";
    if (r == 15) return "pc";
    if (r == 16) return "xpsr";
    return "r" + std::to_string(r);
}

class QemuDescribedRegisters : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(QemuDescribedRegisters, EqualGdbsAndWriteBack) {
    QemuTarget qemu(GetParam());
    QMX_START_QEMU_OR_SKIP(qemu);
    const std::vector<uint8_t> image = qemu.Image();
    ASSERT_GE(image.size(), 8u);
    const uint32_t tick = qemu.Symbol("demo_tick");
    ASSERT_NE(0u, tick);

    std::vector<uint32_t> atBreakpoint;
    {
        ProtocolClient client(qemu.port(), true);
        ASSERT_EQ(0, client.openResult());
        ASSERT_NE(nullptr, client->Layout());
        EXPECT_STREQ("target.xml", client->Layout()->name);

        int result = -1;
        std::vector<uint32_t> regs = FetchAll(client, &result);
        ASSERT_EQ(0, result);
        ExpectResetRegisters(regs, image, qemu.Symbol("reset_handler"));

        // r0 through "P", r1 through "G"; read back from the server.
        ExpectWritesThroughPAndG(client, regs);

        // Stopped at a breakpoint, with working values in most registers.
        RdpBreakpoint bp{};
        bp.address = tick;
        bp.length = 4;
        ASSERT_EQ(0, client->InsertBP(&bp));
        RdpRunRequest run{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, 0, 0};
        ASSERT_EQ(0, client->Execute(&run));
        EXPECT_EQ(0, client->RemoveBP(&bp));
        atBreakpoint = FetchAll(client, &result);
        ASSERT_EQ(0, result);
        EXPECT_EQ(tick, atBreakpoint[15]);
        // The connection ends without "k": QEMU keeps the target stopped
        // and takes the next client.
    }

    const GdbRegisters gdb = ReadGdbRegisters(qemu.port());
    if (gdb.unavailable) GTEST_SKIP() << gdb.error;
    ASSERT_TRUE(gdb.ok) << gdb.error;
    for (uint32_t r = 0; r <= 16; ++r) {
        const auto it = gdb.values.find(GdbName(r));
        ASSERT_NE(gdb.values.end(), it) << GdbName(r);
        EXPECT_EQ(it->second, atBreakpoint[r]) << GdbName(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, QemuDescribedRegisters, ::testing::Values("lm3s6965evb", "mps2-an386"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });
