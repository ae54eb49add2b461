// The thread, section-offset and library-list kinds of CRDP::Command against
// a scripted server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "rsp/encoding.h"
#include "rsp/queries.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"

namespace {

using Requests = std::vector<std::string>;

// Sends commands through a real client connection and checks three things: the result, the
// caller's record and the exact requests the server saw. Command takes one integer argument, so
// ThreadArg widens a thread number with its sign and PointerArg passes a record's address. A
// Session is used in a fixed order: construct it with the replies, check Ready, send commands,
// then call Finish for the recorded requests without the opening exchange. Replies are used up in
// order, one for each request after "?", which needs no entry. RepeatingServer replaces the script
// where a command has to run into its bounds.
uintptr_t ThreadArg(int32_t thread) { return static_cast<uintptr_t>(static_cast<intptr_t>(thread)); }

// Command writes its answer through this address, so the record has to live until the call
// returns.
template <typename T>
uintptr_t PointerArg(T* record) {
    return reinterpret_cast<uintptr_t>(record);
}

// The marker addresses show whether a command wrote to the record. The copy stops one byte before
// the end of the zero-filled name, which keeps it terminated.
RdpLibraryQuery Query(const char* name) {
    RdpLibraryQuery query{};
    std::strncpy(query.name, name, sizeof query.name - 1);
    query.codeAddress = 0xC0DEC0DE;
    query.dataAddress = 0xDA7ADA7A;
    return query;
}

// A client opened against an OrderedServer whose first reply answers
// "qSupported".
struct Session {
    explicit Session(std::vector<std::string> replies, int replyTimeoutMs = kDriverReplyTimeoutMs)
        : server(std::move(replies)), client(server.port(), true, replyTimeoutMs) {}
    // Tests assert this before the first command, since a failed opening would make the later
    // results meaningless.
    bool Ready() const { return client.connected() && client.openResult() == 0; }
    int Command(uint32_t kind, uintptr_t argument) { return client->Command(kind, argument, nullptr); }
    // Every request the client sent after "qSupported" and "?".
    Requests Finish() {
        ::Finish(client, server.server());
        // The opening requests are taken off the front in the order they are sent, each if it is
        // there, so that tests compare just the requests of their commands.
        Requests all = server.Requests();
        if (!all.empty() && all.front() == kQSupported) all.erase(all.begin());
        if (!all.empty() && all.front() == "?") all.erase(all.begin());
        return all;
    }
    // The server has to stay declared before the client: the client is built from its port, and
    // members are destroyed in reverse order, so the client goes first.
    OrderedServer server;
    ProtocolClient client;
};

// Two matching library elements: the first has both flag bits, so it sets
// the code address only; the second then sets the data address.
const std::string kTwoLibraries =
    "<library-list>"
    "<library name=\"app.elf\"><segment address=\"0x08000000\" flags=\"0x6\"/></library>"
    "<library name=\"app.elf\"><segment address=\"0x20000000\" flags=\"0x2\"/></library>"
    "</library-list>";

}  // namespace

// A server that does not name a thread is no failure: "OK" and the empty reply both give 0 and
// leave the caller's number alone.
TEST(ThreadQueries, CurrentThread) {
    Session s({"PacketSize=1000", "QC1f", "OK", ""});
    ASSERT_TRUE(s.Ready());
    int32_t thread = 5;
    EXPECT_EQ(0, s.Command(RDP_CMD_CURRENT_THREAD, PointerArg(&thread)));
    EXPECT_EQ(31, thread);
    // A new value, so that a number left alone cannot be mistaken for the 31 of the first reply.
    thread = 7;
    EXPECT_EQ(0, s.Command(RDP_CMD_CURRENT_THREAD, PointerArg(&thread)));
    EXPECT_EQ(7, thread);
    EXPECT_EQ(0, s.Command(RDP_CMD_CURRENT_THREAD, PointerArg(&thread)));
    EXPECT_EQ(7, thread);
    EXPECT_EQ((Requests{"qC", "qC", "qC"}), s.Finish());
}

TEST(ThreadQueries, AliveAndSelect) {
    struct Case {
        uint32_t kind;
        int32_t thread;
        const char* request;
        const char* reply;
        int result;
    } cases[] = {
        {RDP_CMD_THREAD_ALIVE, 5, "T00000005", "OK", 0},
        {RDP_CMD_THREAD_ALIVE, -5, "T-00000005", "OK", 0},
        {RDP_CMD_THREAD_ALIVE, 5, "T00000005", "E01", 1},
        {RDP_CMD_THREAD_ALIVE, 5, "T00000005", "", 1},
        {RDP_CMD_SET_THREAD, RDP_NO_THREAD, "Hg0", "OK", 0},
        {RDP_CMD_SET_THREAD, 7, "Hg7", "OK", 0},
        {RDP_CMD_SET_THREAD, -2, "Hg-2", "OK", 0},
        {RDP_CMD_SET_THREAD, 7, "Hg7", "E22", 1},
        {RDP_CMD_SET_THREAD, 7, "Hg7", "O", 1},
    };
    // The first entry answers "qSupported", so the reply of case n stands at index n + 1. Script
    // and expected requests grow in the same loop and stay in step with the table.
    std::vector<std::string> replies{"PacketSize=1000"};
    Requests expected;
    for (const Case& c : cases) {
        replies.push_back(c.reply);
        expected.push_back(c.request);
    }
    // The last reply, console output only, leaves its request to time out.
    Session s(replies, kTestReplyTimeoutMs);
    ASSERT_TRUE(s.Ready());
    for (const Case& c : cases) EXPECT_EQ(c.result, s.Command(c.kind, ThreadArg(c.thread))) << c.request;
    EXPECT_EQ(expected, s.Finish());
}

// "qfThreadInfo" starts the listing and "qsThreadInfo" continues it until "l" arrives. The 77
// already in the list stays, and the 0 is dropped.
TEST(ThreadQueries, ListAppendsAndDropsZero) {
    Session s({"PacketSize=1000", "m1,2,0,3", "m4", "l"});
    ASSERT_TRUE(s.Ready());
    RdpThreadList list{77};
    EXPECT_EQ(0, s.Command(RDP_CMD_THREAD_LIST, PointerArg(&list)));
    EXPECT_EQ((RdpThreadList{77, 1, 2, 3, 4}), list);
    EXPECT_EQ((Requests{"qfThreadInfo", "qsThreadInfo", "qsThreadInfo"}), s.Finish());
}

// An error in mid-list ends the listing with success and keeps the 5 read so far. The second
// command starts again with "qfThreadInfo"; its "OK" ends it at once and adds nothing.
TEST(ThreadQueries, ListEndsAtAnyOtherReply) {
    Session s({"PacketSize=1000", "m5", "E01", "OK"});
    ASSERT_TRUE(s.Ready());
    RdpThreadList list;
    EXPECT_EQ(0, s.Command(RDP_CMD_THREAD_LIST, PointerArg(&list)));
    EXPECT_EQ((RdpThreadList{5}), list);
    EXPECT_EQ(0, s.Command(RDP_CMD_THREAD_LIST, PointerArg(&list)));
    EXPECT_EQ((RdpThreadList{5}), list);
    EXPECT_EQ((Requests{"qfThreadInfo", "qsThreadInfo", "qfThreadInfo"}), s.Finish());
}

// A server that answers every request with the same reply, counting them.
// The acknowledgement and the reply leave in one write, so thousands of
// exchanges do not each wait for a delayed TCP acknowledgement.
class RepeatingServer {
public:
    RepeatingServer(std::string features, std::string reply)
        : server_([this, features, reply](RspPeer& peer) {
              std::string request;
              // The loop ends when no further packet comes in time or the client does not
              // acknowledge a reply.
              while (peer.ReadPacket(&request, false, 10000)) {
                  peer.SendRaw("+" + RspFrame(Answer(request, features, reply)));
                  if (!peer.ExpectAck()) return;
              }
          }) {}
    uint16_t port() const { return server_.port(); }
    RspScriptServer& server() { return server_; }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Returns a copy made under the lock, so the caller never reads the string while the handler
    // replaces it.
    std::string last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    // Returns references that outlive the call: features and reply belong to the handler's
    // captures, and the stop reply is static. The two opening requests return before the counter,
    // so count() and last() speak of command requests alone.
    const std::string& Answer(const std::string& request, const std::string& features, const std::string& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request == kQSupported) return features;
        static const std::string stop = kStopReply;
        if (request == "?") return stop;
        ++count_;
        last_ = request;
        return reply;
    }

    std::mutex mutex_;
    size_t count_ = 0;
    std::string last_;
    // Declared last because its handler uses the members above through this: they must exist
    // before it starts and outlive it.
    RspScriptServer server_;
};

// Passing either bound makes the command fail, but the threads gathered so far stay in the list.
// With eight numbers a reply, the list is full after THREAD_LIST_MAX_THREADS / 8 replies; one more
// request goes out, and its first number no longer fits.
TEST(ThreadQueries, EndlessListIsBounded) {
    struct Case {
        const char* reply;
        size_t threads;
        size_t requests;
    } cases[] = {
        // Nothing appended: the number of replies ends it.
        {"m0", 0, THREAD_LIST_MAX_REPLIES + 1},
        // Eight numbers a reply: the number of threads ends it.
        {"m1,2,3,4,5,6,7,8", THREAD_LIST_MAX_THREADS, THREAD_LIST_MAX_THREADS / 8 + 1},
    };
    for (const Case& c : cases) {
        RepeatingServer server("PacketSize=1000", c.reply);
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());
        RdpThreadList list;
        EXPECT_EQ(1, client->Command(RDP_CMD_THREAD_LIST, PointerArg(&list), nullptr)) << c.reply;
        EXPECT_EQ(c.threads, list.size()) << c.reply;
        Finish(client, server.server());
        EXPECT_EQ(c.requests, server.count()) << c.reply;
    }
}

// An incomplete reply fails but still overwrites the record with what was read, as in {0x100,
// 0x200, 0}. An error or empty reply leaves the preset 1, 2, 3, and the empty one shows no message
// either.
TEST(SectionOffsets, Replies) {
    struct Case {
        const char* reply;
        int result;
        RdpSectionOffsets offsets;
        const char* message;  // null: none
    } cases[] = {
        {"Text=8000;Data=8000;Bss=8000", 0, {0x8000, 0x8000, 0x8000}, nullptr},
        {"Data=8000", 1, {0, 0, 0}, "Get Offsets Wrong"},
        {"Text=100;Data=200", 1, {0x100, 0x200, 0}, "Get Offsets Wrong"},
        {"E01", 1, {1, 2, 3}, "Remote failure reply: E01"},
        // Server text is shown as it is, never taken as a format.
        {"E.%s%n%x", 1, {1, 2, 3}, "Remote failure reply: E.%s%n%x"},
        {"", 1, {1, 2, 3}, nullptr},
    };
    std::vector<std::string> replies{"PacketSize=1000"};
    for (const Case& c : cases) replies.push_back(c.reply);
    ListWinCapture listWin;
    Session s(replies);
    ASSERT_TRUE(s.Ready());
    for (const Case& c : cases) {
        // Messages are cleared before each command, so those compared below belong to this case.
        listWin.Clear();
        RdpSectionOffsets offsets{1, 2, 3};
        EXPECT_EQ(c.result, s.Command(RDP_CMD_SECTION_OFFSETS, PointerArg(&offsets))) << c.reply;
        EXPECT_EQ(c.offsets.text, offsets.text) << c.reply;
        EXPECT_EQ(c.offsets.data, offsets.data) << c.reply;
        EXPECT_EQ(c.offsets.bss, offsets.bss) << c.reply;
        if (c.message) {
            EXPECT_EQ(std::vector<std::string>{c.message}, listWin.Messages()) << c.reply;
        } else {
            EXPECT_TRUE(listWin.Messages().empty()) << c.reply;
        }
    }
    // The round parentheses make a list of that many equal strings; braces could be taken as a
    // list of elements.
    EXPECT_EQ(Requests(std::size(cases), "qOffsets"), s.Finish());
}

TEST(LibraryAddress, SplitTransferWithPacketSize128) {
    const std::string& xml = kTwoLibraries;
    // Makes sure that something is left for the third part after 40 + 123 bytes.
    ASSERT_GT(xml.size(), 40u + 0x7b);
    Session s({"qXfer:libraries:read+", "m" + xml.substr(0, 40), "m" + xml.substr(40, 0x7b),
               "l" + xml.substr(40 + 0x7b)});
    ASSERT_TRUE(s.Ready());
    RdpLibraryQuery query = Query("app");
    EXPECT_EQ(0, s.Command(RDP_CMD_LIBRARY_ADDRESS, PointerArg(&query)));
    EXPECT_EQ(0x08000000u, query.codeAddress);
    EXPECT_EQ(0x20000000u, query.dataAddress);
    // Each offset follows from the bytes received, not from the bytes asked for: the first reply
    // brings 40 of 0x7b bytes, so the next read starts at 0x28, and 40 + 123 = 163 gives 0xa3. The
    // length 0x7b is 128 - 5.
    EXPECT_EQ((Requests{"qXfer:libraries:read::0,7b", "qXfer:libraries:read::28,7b",
                        "qXfer:libraries:read::a3,7b"}),
              s.Finish());
}

TEST(LibraryAddress, RequestFollowsTheAnnouncedPacketSize) {
    Session s({"PacketSize=400;qXfer:libraries:read+", "l" + kTwoLibraries});
    ASSERT_TRUE(s.Ready());
    RdpLibraryQuery query = Query("");
    EXPECT_EQ(0, s.Command(RDP_CMD_LIBRARY_ADDRESS, PointerArg(&query)));
    EXPECT_EQ(0x08000000u, query.codeAddress);
    EXPECT_EQ(0x20000000u, query.dataAddress);
    // The announced size is hexadecimal: 0x400 is 1024, and 1024 - 5 = 1019 = 0x3fb.
    EXPECT_EQ((Requests{"qXfer:libraries:read::0,3fb"}), s.Finish());
}

// The result tells whether a list was fetched and read, so a name that is not in it still gives 0.
// Without the announced feature the command fails before it sends anything, hence 0 requests. The
// one element has flags 0x4, so the data address keeps its marker in every case.
TEST(LibraryAddress, Outcomes) {
    const std::string list = "<library-list><library name=\"lib.so\">"
                             "<segment address=\"0x1000\" flags=\"0x4\"/></library></library-list>";
    struct Case {
        const char* what;
        std::string features;
        std::vector<std::string> replies;
        const char* name;
        int result;
        uint32_t code;
        size_t requests;
    } cases[] = {
        {"empty name", "qXfer:libraries:read+", {"l" + list}, "", 0, 0x1000, 1},
        {"name not in the list", "qXfer:libraries:read+", {"l" + list}, "other", 0, 0xC0DEC0DE, 1},
        {"empty last part", "qXfer:libraries:read+", {"m" + list, "l"}, "lib", 0, 0x1000, 2},
        {"not announced", "PacketSize=1000", {}, "lib", 1, 0xC0DEC0DE, 0},
        {"announced as missing", "qXfer:libraries:read-", {}, "lib", 1, 0xC0DEC0DE, 0},
        {"error reply", "qXfer:libraries:read+", {"E01"}, "lib", 1, 0xC0DEC0DE, 1},
        {"error text", "qXfer:libraries:read+", {"E.denied"}, "lib", 1, 0xC0DEC0DE, 1},
        {"empty reply", "qXfer:libraries:read+", {""}, "lib", 1, 0xC0DEC0DE, 1},
        {"neither l nor m", "qXfer:libraries:read+", {list}, "lib", 1, 0xC0DEC0DE, 1},
        {"m without data", "qXfer:libraries:read+", {"m"}, "lib", 1, 0xC0DEC0DE, 1},
        {"broken XML", "qXfer:libraries:read+", {"l<library-list><library name=\"lib.so\">"}, "lib", 1,
         0xC0DEC0DE, 1},
        {"no library-list", "qXfer:libraries:read+", {"l<libraries/>"}, "lib", 1, 0xC0DEC0DE, 1},
    };
    for (const Case& c : cases) {
        // The feature text is the reply to the opening exchange, so every case needs a connection
        // of its own.
        std::vector<std::string> replies{c.features};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        Session s(replies);
        ASSERT_TRUE(s.Ready()) << c.what;
        RdpLibraryQuery query = Query(c.name);
        EXPECT_EQ(c.result, s.Command(RDP_CMD_LIBRARY_ADDRESS, PointerArg(&query))) << c.what;
        EXPECT_EQ(c.code, query.codeAddress) << c.what;
        EXPECT_EQ(0xDA7ADA7Au, query.dataAddress) << c.what;
        EXPECT_EQ(c.requests, s.Finish().size()) << c.what;
    }
}

TEST(LibraryAddress, EndlessTransferIsBounded) {
    // The largest packet size the client accepts, so the bound is reached in
    // a few exchanges.
    const uint32_t chunk = RSP_MAX_PACKET_SIZE - 5;
    // The size is announced in hexadecimal, and each reply carries exactly as many bytes as the
    // client asks for, behind an "m" that promises more.
    RepeatingServer server("PacketSize=" + HexNumber(RSP_MAX_PACKET_SIZE) + ";qXfer:libraries:read+",
                           "m" + std::string(chunk, 'x'));
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    RdpLibraryQuery query = Query("");
    EXPECT_EQ(1, client->Command(RDP_CMD_LIBRARY_ADDRESS, PointerArg(&query), nullptr));
    Finish(client, server.server());
    // As many whole parts as fit under the bound are taken. The request after them still goes out,
    // at offset taken * chunk, and its reply is the one that makes the command fail.
    const size_t taken = LIBRARY_LIST_MAX_TEXT / chunk;
    EXPECT_EQ(taken + 1, server.count());
    EXPECT_EQ(LibraryReadRequest(static_cast<uint32_t>(taken * chunk), chunk), server.last());
}

// A null record is refused before anything is sent. The script holds no reply beyond the opening
// one, and the empty request list confirms that none was needed.
TEST(QueryCommands, NullRecordsSendNothing) {
    Session s({"PacketSize=1000"});
    ASSERT_TRUE(s.Ready());
    for (uint32_t kind : {RDP_CMD_CURRENT_THREAD, RDP_CMD_THREAD_LIST, RDP_CMD_SECTION_OFFSETS,
                          RDP_CMD_LIBRARY_ADDRESS}) {
        EXPECT_EQ(1, s.Command(kind, 0)) << kind;
    }
    EXPECT_TRUE(s.Finish().empty());
}
