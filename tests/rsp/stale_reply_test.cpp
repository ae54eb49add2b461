// Every reply is matched to its own request, whatever a slow or imperfect
// server does: late, repeated, duplicated, lost, refused and error replies,
// at the first, a middle and the last slot of a pipeline's window, for
// reads and for "M" and "X" writes, with the pipeline and without, with
// acknowledgements and without. In every case the operation either returns
// 0 with the data a sound server would have given, or fails; never other
// data with 0; it ends within its bound; and the link is in step for the
// next request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "tests/support/imperfect_server.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/protocol_seam.h"

namespace {

using namespace imperfect;
using Clock = std::chrono::steady_clock;

// The reply time-out T of these cases; bounds are in units of it.
constexpr int kT = 100;
constexpr size_t kMemory = 8192;
// Where the block goes, and a small read elsewhere that shows the link is
// in step afterwards.
constexpr uint32_t kCheckAddress = kBase + 0x1F00;
constexpr size_t kCheckBytes = 16;

enum class Op { kRead, kWriteM, kWriteX, kRead4 };

const char* OpName(Op op) {
    switch (op) {
    case Op::kRead: return "read";
    case Op::kWriteM: return "M write";
    case Op::kWriteX: return "X write";
    case Op::kRead4: return "4-byte read";
    }
    return "?";
}

const char* FaultName(Fault fault) {
    switch (fault) {
    case Fault::kNone: return "none";
    case Fault::kNak: return "'-'";
    case Fault::kLoseReply: return "reply lost";
    case Fault::kError: return "error reply";
    case Fault::kShort: return "short read";
    case Fault::kDamaged: return "damaged reply";
    case Fault::kDuplicate: return "duplicated reply";
    case Fault::kLate: return "late reply";
    case Fault::kLateCopy: return "late reply and its copy";
    }
    return "?";
}

// The window of these cases: the first, a middle and the last slot of it
// are where a fault strikes.
constexpr size_t kWindow = 6;
// Bytes of a block of about 14 requests for the operation (8 for a slow
// server), with the server's 0x100-byte packets.
size_t BlockBytes(Op op, bool slow) {
    const size_t requests = slow ? kWindow + 2 : 14;
    switch (op) {
    case Op::kRead: return requests * 128;
    case Op::kWriteM: return requests * 120;
    case Op::kWriteX: return requests * 230;
    case Op::kRead4: return 4;
    }
    return 0;
}

struct Case {
    Style style;
    Plan plan;
    Op op;
    bool pipelined;
    bool mustSucceed;
};

std::string Name(const Case& c) {
    return std::string(OpName(c.op)) + ", " + FaultName(c.plan.fault) + " at " + std::to_string(c.plan.nth) +
           (c.pipelined ? ", pipelined" : ", one at a time") + (c.style.offerNoAck ? ", no acks" : "") +
           (c.style.ackOnReceipt ? ", acks on receipt" : "") +
           (c.style.replyMs ? ", " + std::to_string(c.style.replyMs) + " ms a reply" : "");
}

void Check(const Case& c) {
    SCOPED_TRACE(Name(c));
    Style style = c.style;
    style.acceptX = c.op == Op::kWriteX;
    const std::vector<uint8_t> before = Pattern(kMemory, 1);
    Server server(style, c.plan, before);
    ProtocolClient client(server.port(), true, kT);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());
    EXPECT_EQ(c.style.offerNoAck, client->Channel().NoAckMode());
    client->Pipeline().SetEnabled(c.pipelined);
    client->Pipeline().SetWindowCap(kWindow);

    const size_t bytes = BlockBytes(c.op, style.replyMs > kT);
    std::vector<uint8_t> buffer = c.op == Op::kWriteM || c.op == Op::kWriteX ? Pattern(bytes, 2)
                                                                              : std::vector<uint8_t>(bytes, 0xEE);
    const auto start = Clock::now();
    const int result = c.op == Op::kWriteM || c.op == Op::kWriteX ? WriteBlock(client, kBase, &buffer)
                                                                  : ReadBlock(client, kBase, &buffer);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

    std::vector<uint8_t> check(kCheckBytes, 0xEE);
    const int checkResult = ReadBlock(client, kCheckAddress, &check);
    Finish(client, server.script());

    if (c.plan.fault != Fault::kNone) {
        EXPECT_TRUE(server.struck());
    }
    if (c.mustSucceed) {
        EXPECT_EQ(0, result);
    }
    if (result == 0) {
        // Never other data with 0.
        if (c.op == Op::kWriteM || c.op == Op::kWriteX) {
            const std::vector<uint8_t> after = server.memory();
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), after.begin()));
        } else {
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), before.begin()));
        }
    }
    // The link is in step for the next request.
    EXPECT_EQ(0, checkResult);
    EXPECT_TRUE(std::equal(check.begin(), check.end(), before.begin() + (kCheckAddress - kBase)));
    // Within the bound: the server's own time (twice for a pipeline that
    // stops: the rest goes one request at a time), and for the fault a
    // reply wait, the wait for what is owed and a fence.
    const long long serverMs = static_cast<long long>(style.replyMs) * 16 * (c.pipelined ? 2 : 1) + c.plan.lateMs;
    EXPECT_LE(ms, serverMs + 12 * kT);
}

void CheckAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) Check(c);
}

// A single-threaded server that needs 150 ms a reply (1.5 T: more than T,
// within the reply wait), going wrong at the first, a middle or the last
// slot of the window.
std::vector<Case> SlowServerCases(Op op, bool pipelined) {
    Style slow;
    slow.replyMs = 150;
    std::vector<Case> cases;
    for (Fault fault : {Fault::kNak, Fault::kLoseReply, Fault::kError})
        for (size_t slot : {size_t{0}, kWindow / 2, kWindow - 1})
            cases.push_back(Case{slow, Plan{fault, slot, 0}, op, pipelined, fault == Fault::kNak});
    return cases;
}

}  // namespace

TEST(SlowServer, ReadOneAtATime) { CheckAll(SlowServerCases(Op::kRead, false)); }
TEST(SlowServer, ReadPipelined) { CheckAll(SlowServerCases(Op::kRead, true)); }
TEST(SlowServer, WriteMOneAtATime) { CheckAll(SlowServerCases(Op::kWriteM, false)); }
TEST(SlowServer, WriteMPipelined) { CheckAll(SlowServerCases(Op::kWriteM, true)); }
TEST(SlowServer, WriteXOneAtATime) { CheckAll(SlowServerCases(Op::kWriteX, false)); }
TEST(SlowServer, WriteXPipelined) { CheckAll(SlowServerCases(Op::kWriteX, true)); }

// A reply that comes after its request was given up on is never taken for
// the reply to a later request; neither is a copy of it that a server
// sends unasked (a server that repeats on its own, or on the client's '-'
// that it reads only after sending) where acknowledgements order the
// replies. (Without acknowledgements a copy sent unasked cannot be told
// from the next reply by any client: no such case.)
TEST(LateReply, JustPastTheReplyWaitNeverBecomesData) {
    std::vector<Case> cases;
    for (bool noAck : {false, true})
        for (Op op : {Op::kRead, Op::kRead4, Op::kWriteM})
            for (bool pipelined : {false, true}) {
                Style style;
                style.offerNoAck = noAck;
                const size_t slot = op == Op::kRead4 ? 0 : 5;
                const Fault fault = noAck ? Fault::kLate : Fault::kLateCopy;
                cases.push_back(Case{style, Plan{fault, slot, 3 * kT + kT / 2}, op, pipelined, false});
            }
    CheckAll(cases);
}

TEST(LateReply, JustPastTIsStillTheReply) {
    std::vector<Case> cases;
    for (bool noAck : {false, true})
        for (Op op : {Op::kRead, Op::kRead4})
            for (bool pipelined : {false, true}) {
                Style style;
                style.offerNoAck = noAck;
                const Fault fault = noAck ? Fault::kLate : Fault::kLateCopy;
                cases.push_back(Case{style, Plan{fault, 0, kT + kT / 10}, op, pipelined, true});
            }
    CheckAll(cases);
}

// A duplicated reply (the last of a block, or a 4-byte read's) comes before
// the next request's '+', and is dropped.
TEST(DuplicatedReply, LastOfABlockOrOfASmallReadIsDropped) {
    std::vector<Case> cases;
    for (bool pipelined : {false, true}) {
        cases.push_back(Case{Style{}, Plan{Fault::kDuplicate, 13, 0}, Op::kRead, pipelined, true});
        cases.push_back(Case{Style{}, Plan{Fault::kDuplicate, 0, 0}, Op::kRead4, pipelined, true});
        cases.push_back(Case{Style{}, Plan{Fault::kDuplicate, 13, 0}, Op::kWriteM, pipelined, true});
        cases.push_back(Case{Style{}, Plan{Fault::kDuplicate, kWindow - 1, 0}, Op::kRead, pipelined, true});
    }
    CheckAll(cases);
}

// A damaged reply is asked for again with '-'; a server that answers every
// '-' with the last packet it sent (acknowledged or not) sends exactly that.
TEST(DamagedReply, RepeatAfterTheRefusalIsTheReply) {
    std::vector<Case> cases;
    for (bool repeatOnNak : {false, true})
        for (bool pipelined : {false, true}) {
            Style style;
            style.repeatOnNak = repeatOnNak;
            cases.push_back(Case{style, Plan{Fault::kDamaged, 5, 0}, Op::kRead, pipelined, true});
            cases.push_back(Case{style, Plan{Fault::kDamaged, 0, 0}, Op::kRead4, pipelined, true});
        }
    CheckAll(cases);
}

// A server that acknowledges every request as it arrives ("+++" ahead of the
// replies) and needs 0.9 T a reply is a normal server: everything works,
// pipelined too.
TEST(AcksOnReceipt, SlowButSoundServerServesEveryTransfer) {
    std::vector<Case> cases;
    for (Op op : {Op::kRead, Op::kWriteM, Op::kWriteX, Op::kRead4})
        for (bool pipelined : {false, true}) {
            Style style;
            style.ackOnReceipt = true;
            style.replyMs = kT * 9 / 10;
            cases.push_back(Case{style, Plan{}, op, pipelined, true});
        }
    CheckAll(cases);
}

// Without acknowledgements, a lost or an error reply is followed by a fence
// before the next request.
TEST(NoAcks, LostAndErrorRepliesLeaveTheLinkInStep) {
    std::vector<Case> cases;
    for (Fault fault : {Fault::kLoseReply, Fault::kError})
        for (Op op : {Op::kRead, Op::kWriteM, Op::kRead4})
            for (bool pipelined : {false, true}) {
                Style style;
                style.offerNoAck = true;
                cases.push_back(Case{style, Plan{fault, op == Op::kRead4 ? 0u : 5u, 0}, op, pipelined, false});
            }
    CheckAll(cases);
}

// A server whose reply times vary reply by reply around the reply wait:
// some replies come in time, some just past their wait, some far past it,
// in orders no fixed case foresees. Whatever the mix, a transfer that
// returns 0 holds the sound server's bytes, and so does the read after it.
TEST(JitteryServer, NeverOtherDataWithSuccess) {
    for (uint32_t seed = 1; seed <= 4; ++seed)
        for (bool ackOnReceipt : {false, true})
            for (Op op : {Op::kRead, Op::kWriteM}) {
                Style style;
                style.jitterMs = 4 * kT;
                style.seed = seed;
                style.ackOnReceipt = ackOnReceipt;
                style.acceptX = false;
                SCOPED_TRACE(std::string(OpName(op)) + ", seed " + std::to_string(seed) +
                             (ackOnReceipt ? ", acks on receipt" : ""));
                const std::vector<uint8_t> before = Pattern(kMemory, 1);
                Server server(style, Plan{}, before);
                ProtocolClient client(server.port(), true, kT);
                ASSERT_EQ(0, client.openResult());
                client->Pipeline().SetWindowCap(kWindow);
                std::vector<uint8_t> buffer =
                    op == Op::kWriteM ? Pattern(BlockBytes(op, true), 2) : std::vector<uint8_t>(BlockBytes(op, true), 0xEE);
                const int result = op == Op::kWriteM ? WriteBlock(client, kBase, &buffer) : ReadBlock(client, kBase, &buffer);
                std::vector<uint8_t> check(kCheckBytes, 0xEE);
                const int checkResult = ReadBlock(client, kCheckAddress, &check);
                Finish(client, server.script());
                if (result == 0) {
                    const std::vector<uint8_t> after = server.memory();
                    const std::vector<uint8_t>& expected = op == Op::kWriteM ? after : before;
                    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin()));
                }
                if (checkResult == 0) {
                    EXPECT_TRUE(std::equal(check.begin(), check.end(), before.begin() + (kCheckAddress - kBase)));
                }
            }
}
