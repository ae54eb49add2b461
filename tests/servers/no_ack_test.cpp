// A server that offers "QStartNoAckMode+" (GNU gdbserver over TCP) is spoken
// to without acknowledgements, as GDB and LLDB do; one that does not (QEMU's
// gdbstub; gdbserver on a serial line, as in the test guest, where it
// cannot trust the link) keeps them. The bytes of both sides are read off
// a proxy between the two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/server_target.h"

namespace {

// The client's bytes after the mode switch's own acknowledgement: '+' none.
std::string AfterSwitch(const std::string& sent) {
    const std::string switchFrame = "$QStartNoAckMode#b0";
    const size_t at = sent.find(switchFrame);
    if (at == std::string::npos) return sent;
    // The "OK" of the switch is the last reply acknowledged.
    const size_t ack = sent.find('+', at + switchFrame.size());
    return ack == std::string::npos ? "" : sent.substr(ack + 1);
}

struct Case {
    const char* server;
};

class NoAckTest : public ::testing::TestWithParam<Case> {};

TEST_P(NoAckTest, AcknowledgementsOnlyWhereTheServerWantsThem) {
    const Case& c = GetParam();
    ServerTarget target(c.server);
    QMX_START_SERVER_OR_SKIP(target);
    FaultProxy proxy(target.port());
    ProtocolClient client(proxy.port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());
    const bool offered = proxy.SentByServer().find("QStartNoAckMode+") != std::string::npos;
    EXPECT_EQ(offered, client->Channel().NoAckMode());

    // A few ordinary operations: registers, memory in several requests.
    uint32_t numbers[2] = {0, 15}, values[2] = {};
    RdpRegFetch fetch{numbers, values, 2};
    EXPECT_EQ(0, client->FetchReg(&fetch));
    const uint32_t tick = target.Symbol("demo_tick");
    ASSERT_NE(0u, tick);
    std::vector<uint8_t> code(4096, 0);
    RdpMemBlock block{tick & ~3u, code.data(), static_cast<int32_t>(code.size())};
    EXPECT_EQ(0, client->ReadMem(&block));
    client->Close();
    client.CloseTransportNow();

    const std::string sent = proxy.SentByClient();
    if (offered) {
        EXPECT_NE(std::string::npos, sent.find("$QStartNoAckMode#b0"));
        EXPECT_EQ(std::string::npos, AfterSwitch(sent).find('+')) << sent;
    } else {
        EXPECT_EQ(std::string::npos, sent.find("QStartNoAckMode"));
        EXPECT_NE(std::string::npos, sent.find('+'));
    }
}

const Case kCases[] = {{"gdbserver"}, {"lm3s6965evb"}};

INSTANTIATE_TEST_SUITE_P(Servers, NoAckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.server); });

}  // namespace
