// Pipelined block transfers against QEMU's gdbstub: a 64 KiB block written
// and read with requests in flight comes back byte for byte, equal to what
// the one-at-a-time path reads, and so does the whole flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/sync.h"
#include "rsp/gdb_protocol.h"
#include "rsp/rdp.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/qemu_target.h"

namespace {

std::vector<uint8_t> Pattern(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(seed >> 23);
    }
    // The bytes "X" escapes, at places that move from chunk to chunk.
    for (size_t i = 0; i < count; i += 53) bytes[i] = "$#}*"[(i / 53) % 4];
    return bytes;
}

}  // namespace

TEST(QemuPipeline, RamBlockWrittenAndReadInFlightMatchesTheOneAtATimePath) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    ProtocolClient client(qemu.port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());
    client->Pipeline().SetEnabled(true);
    ASSERT_TRUE(client->Pipeline().Open());

    std::vector<uint8_t> data = Pattern(QemuTarget::kRamSize, 7);
    ASSERT_EQ(0, WriteBlock(client, QemuTarget::kRamBase, &data));
    std::vector<uint8_t> pipelined(QemuTarget::kRamSize, 0);
    ASSERT_EQ(0, ReadBlock(client, QemuTarget::kRamBase, &pipelined));
    EXPECT_TRUE(data == pipelined);
    // Nothing in the transfers made the client give the pipeline up.
    EXPECT_TRUE(client->Pipeline().Open());

    client->Pipeline().SetEnabled(false);
    std::vector<uint8_t> single(QemuTarget::kRamSize, 0);
    ASSERT_EQ(0, ReadBlock(client, QemuTarget::kRamBase, &single));
    EXPECT_TRUE(single == pipelined);

    // An unaligned block written in flight over what the one-at-a-time
    // path reads back.
    client->Pipeline().SetEnabled(true);
    std::vector<uint8_t> odd = Pattern(9001, 3);
    ASSERT_EQ(0, WriteBlock(client, QemuTarget::kRamBase + 0x2005, &odd));
    client->Pipeline().SetEnabled(false);
    std::vector<uint8_t> oddBack(odd.size(), 0);
    ASSERT_EQ(0, ReadBlock(client, QemuTarget::kRamBase + 0x2005, &oddBack));
    EXPECT_TRUE(odd == oddBack);

    client->Pipeline().SetEnabled(true);
    const std::vector<uint8_t> image = qemu.Image();
    ASSERT_FALSE(image.empty());
    std::vector<uint8_t> flash(QemuTarget::kFlashSize, 0);
    ASSERT_EQ(0, ReadBlock(client, QemuTarget::kFlashBase, &flash));
    flash.resize(image.size());
    EXPECT_TRUE(image == flash);
}

// Not a test: the measurement behind the pipeline's window (run with
// --gtest_also_run_disabled_tests, natively and under Wine).
TEST(QemuPipeline, DISABLED_MeasureWindows) {
    QemuTarget qemu;
    QMX_START_QEMU_OR_SKIP(qemu);
    ProtocolClient client(qemu.port(), true);
    ASSERT_EQ(0, client.openResult());
    std::vector<uint8_t> data = Pattern(QemuTarget::kRamSize, 7);
    std::vector<uint8_t> flash(QemuTarget::kFlashSize, 0);
    for (size_t window : {1, 2, 4, 6, 8, 12, 16, 24, 32}) {
        client->Pipeline().SetEnabled(window > 1);
        client->Pipeline().SetWindowCap(window);
        std::vector<double> r, w, f;
        for (int i = 0; i < 15; ++i) {
            uint64_t t0 = plat::MonotonicUs();
            ReadBlock(client, QemuTarget::kRamBase, &data);
            uint64_t t1 = plat::MonotonicUs();
            WriteBlock(client, QemuTarget::kRamBase, &data);
            uint64_t t2 = plat::MonotonicUs();
            ReadBlock(client, QemuTarget::kFlashBase, &flash);
            uint64_t t3 = plat::MonotonicUs();
            r.push_back((t1 - t0) / 1000.0);
            w.push_back((t2 - t1) / 1000.0);
            f.push_back((t3 - t2) / 1000.0);
        }
        for (auto* v : {&r, &w, &f}) std::sort(v->begin(), v->end());
        std::printf("window %2zu: ram read %.2f  ram write %.2f  flash %.2f ms (median of 15)\n", window, r[7], w[7], f[7]);
    }
}
