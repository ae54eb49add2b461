// A server that offers "QStartNoAckMode+" (GNU gdbserver over TCP) is spoken
// to without acknowledgements, as GDB and LLDB do; one that does not (QEMU's
// gdbstub; gdbserver on a serial line, where it cannot trust the link) keeps
// them. The bytes of both sides are read off a proxy between the two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/server_target.h"

namespace {

const char kSwitchFrame[] = "$QStartNoAckMode#b0";

// The client's bytes after the mode switch: the "OK" that answers it is the
// last reply acknowledged, and its '+' comes right after the request, since
// the client sends nothing else while it waits for that reply. The whole
// stream when there was no switch.
std::string AfterSwitch(const std::string& sent) {
    const size_t at = sent.find(kSwitchFrame);
    if (at == std::string::npos) return sent;
    size_t end = at + sizeof kSwitchFrame - 1;
    if (end < sent.size() && sent[end] == '+') ++end;
    return sent.substr(end);
}

struct Case {
    const char* server;
    // gdbserver offers the mode exactly when its link is reliable (TCP, not
    // a UART); QEMU's gdbstub decides by its version (7.2 does not offer it).
    enum Offer { kOffers, kDoesNotOffer, kEither } offer;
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
    if (c.offer != Case::kEither) {
        ASSERT_EQ(c.offer == Case::kOffers, offered) << proxy.SentByServer();
    }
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
        EXPECT_NE(std::string::npos, sent.find(kSwitchFrame)) << sent;
        const std::string after = AfterSwitch(sent);
        // The reads went after the switch, so that their replies were the
        // ones left unacknowledged.
        EXPECT_NE(std::string::npos, after.find("$m")) << sent;
        EXPECT_EQ(std::string::npos, after.find('+')) << sent;
    } else {
        EXPECT_EQ(std::string::npos, sent.find("QStartNoAckMode"));
        EXPECT_NE(std::string::npos, sent.find('+'));
    }
}

const Case kCases[] = {
    {"gdbserver-tcp", Case::kOffers},
    {"gdbserver", Case::kDoesNotOffer},
    {"lm3s6965evb", Case::kEither},
};

INSTANTIATE_TEST_SUITE_P(Servers, NoAckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.server;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
