// The acknowledgement of a reply goes out with the next request, in the same
// send, or on its own just before the client waits for the server, or when
// the session is closed: the bytes on the wire stay those of an immediate
// '+', only the sends are fewer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/memory_link.h"

namespace {

struct LinkedClient {
    explicit LinkedClient(const std::string& bytes) : link(bytes) { AttachSerialCell(protocol, &link.cell()); }
    MemoryLink link;
    CGDBServerProtocol protocol;
};

}  // namespace

TEST(JoinedAcks, AcknowledgementTravelsWithTheNextRequest) {
    LinkedClient client(AckedFrames({"OK", "1234", "OK"}));
    EXPECT_TRUE(client.protocol.Exchange("QA").replied());
    EXPECT_TRUE(client.protocol.Exchange("m0,2").replied());
    EXPECT_TRUE(client.protocol.Exchange("QB").replied());
    // Held until something needs it.
    EXPECT_EQ(Frame("QA") + "+" + Frame("m0,2") + "+" + Frame("QB"), client.link.written());
    EXPECT_TRUE(client.protocol.Channel().Flush());
    const std::vector<std::string> expected = {Frame("QA"), "+" + Frame("m0,2"), "+" + Frame("QB"), "+"};
    EXPECT_EQ(expected, client.link.sends());
    // Nothing is held twice.
    EXPECT_TRUE(client.protocol.Channel().Flush());
    EXPECT_EQ(expected.size(), client.link.sends().size());
}

TEST(JoinedAcks, AcknowledgementGoesOutBeforeTheClientWaits) {
    // A server that sends nothing more until it has the '+' must get it
    // before the client waits for anything: here the wait for a further
    // packet, which the ended stream fails at once.
    LinkedClient client(AckedFrames({"OK"}));
    EXPECT_TRUE(client.protocol.Exchange("QA").replied());
    EXPECT_EQ(-1, client.protocol.getpkt(false));
    ASSERT_GE(client.link.sends().size(), 2u);
    EXPECT_EQ("+", client.link.sends()[1]);
    EXPECT_EQ(Frame("QA") + "+", client.link.written().substr(0, Frame("QA").size() + 1));
}

TEST(JoinedAcks, RefusalOfADamagedFrameIsNotHeld) {
    // '-' asks for the frame again and goes at once, in one send behind the
    // '+' still owed for the console output before it.
    LinkedClient client("+" + Frame("O4142") + "$OK#00" + Frame("OK"));
    EXPECT_TRUE(client.protocol.Exchange("QA").replied());
    ASSERT_GE(client.link.sends().size(), 2u);
    EXPECT_EQ("+-", client.link.sends()[1]);
}
