// Register helpers of the QEMU protocol tests: the host registers 0-16 in
// one fetch, a little-endian word of the firmware image, and the write of
// r0 through "P" and r1 through the "G" fallback, read back from the server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/protocol_seam.h"

inline std::vector<uint32_t> FetchAll(ProtocolClient& client, int* result) {
    std::vector<uint32_t> numbers, values(17, 0xDEADBEEF);
    for (uint32_t r = 0; r <= 16; ++r) numbers.push_back(r);
    RdpRegFetch request{numbers.data(), values.data(), 17};
    *result = client->FetchReg(&request);
    return values;
}

inline uint32_t Word(const std::vector<uint8_t>& image, size_t offset) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v |= static_cast<uint32_t>(image[offset + j]) << (8 * j);
    return v;
}

// The registers of a target halted at reset: sp and pc from the vector
// table, Thumb state.
inline void ExpectResetRegisters(const std::vector<uint32_t>& regs, const std::vector<uint8_t>& image,
                                 uint32_t resetHandler) {
    EXPECT_EQ(resetHandler, regs[15]);
    EXPECT_EQ(Word(image, 0), regs[13]);
    EXPECT_EQ(0x01000000u, regs[16] & 0x01000000u);  // Thumb state
}

// r0 through "P" (which QEMU takes once its target description was read),
// r1 through the "G" fallback in the description's layout; read back from
// the server, not from the image, the other registers unchanged from regs.
inline void ExpectWritesThroughPAndG(ProtocolClient& client, const std::vector<uint32_t>& regs) {
    RdpRegStore first{0, 0x12345678};
    EXPECT_EQ(0, client->StoreReg(&first));
    EXPECT_EQ(SUPPORT_YES, client->Support(PACKET_P));
    ProtocolTestSeam::SetSupport(client.protocol(), PACKET_P, SUPPORT_NO);
    RdpRegStore second{1, 0xCAFEF00D};
    EXPECT_EQ(0, client->StoreReg(&second));
    ProtocolTestSeam::SetRegisterImageStale(client.protocol(), true);
    int result = -1;
    const std::vector<uint32_t> after = FetchAll(client, &result);
    ASSERT_EQ(0, result);
    EXPECT_EQ(0x12345678u, after[0]);
    EXPECT_EQ(0xCAFEF00Du, after[1]);
    for (size_t r = 2; r <= 16; ++r) EXPECT_EQ(regs[r], after[r]) << r;
}
