// The connection's status query and the registers of a server that
// describes them: the description read in parts over qXfer:features:read,
// the host's registers found in its layout, "P" with its numbers, "G" in its
// layout, and the legacy layout where the description is unusable.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "rsp/target_description.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"

namespace {

using Requests = std::vector<std::string>;

const char kUnusable[] = "Target description not usable";

// Register values travel as hex digits with the lowest byte first: 0x00010074 becomes 74000100.
std::string Le32(uint32_t v) {
    std::string digits;
    for (int j = 0; j < 4; ++j) digits += HexFixed((v >> (8 * j)) & 0xFF, 2);
    return digits;
}

std::string Reg(const std::string& name, int bitsize, const std::string& more = "") {
    return "<reg name=\"" + name + "\" bitsize=\"" + std::to_string(bitsize) + "\"" + more + "/>";
}

// Sixteen 32-bit registers without regnum, so they take the numbers 0 to 15 in order and fill the
// first 128 digits of "g".
std::string CoreRegs() {
    std::string regs;
    for (int r = 0; r <= 12; ++r) regs += Reg("r" + std::to_string(r), 32, " type=\"uint32\"");
    return regs + Reg("sp", 32, " type=\"data_ptr\"") + Reg("lr", 32) + Reg("pc", 32, " type=\"code_ptr\"");
}

// The vector and union elements only define types. They stand before the registers, so the parser
// has to pass over them without counting them as registers.
std::string VfpRegs() {
    std::string regs =
        "<vector id=\"neon_uint8x8\" type=\"uint8\" count=\"8\"/>"
        "<union id=\"neon_d\"><field name=\"u8\" type=\"neon_uint8x8\"/><field name=\"f64\" type=\"ieee_double\"/>"
        "</union>";
    for (int d = 0; d < 32; ++d) regs += Reg("d" + std::to_string(d), 64, " type=\"neon_d\"");
    return regs + Reg("fpscr", 32, " type=\"int\" group=\"float\"");
}

// gdbserver's ARM Linux description (13.1, armhf): one file, features
// inline, cpsr numbered 25 right after pc, then d0-d31 and fpscr.
std::string GdbserverArm(const std::string& cpsrNumber = " regnum=\"25\"") {
    // With an empty `cpsrNumber` cpsr takes the number after pc, 16; its place in "g" is the same
    // either way.
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target>\n"
           "<architecture>arm</architecture>\n<osabi>GNU/Linux</osabi>\n"
           "<feature name=\"org.gnu.gdb.arm.core\">" +
           CoreRegs() + Reg("cpsr", 32, cpsrNumber) + "</feature>\n<feature name=\"org.gnu.gdb.arm.vfp\">" +
           VfpRegs() + "</feature>\n</target>\n";
}

const uint32_t kCpsr = 0x30;
const uint32_t kFpscr = 0x03000000;

// Gives each of r0 to r15 a value of its own, so a read at the wrong offset shows. For r = 15 the
// unsigned product wraps to 0x01010100.
uint32_t CoreValue(uint32_t r) { return 0x10101010u * (r + 1); }

// The "g" reply of that layout: r0-r15, cpsr, d0-d31 (bytes 0xdd), fpscr.
std::string GdbserverImage() {
    // In hex digits: core registers at 0 to 127, cpsr at 128, d0 to d31 from 136 (16 digits each),
    // fpscr at 648, 656 in all.
    std::string image;
    for (uint32_t r = 0; r < 16; ++r) image += Le32(CoreValue(r));
    image += Le32(kCpsr);
    image += std::string(32 * 16, 'd');
    return image + Le32(kFpscr);
}

// A server with a target description: answers qSupported, "?", the
// description's files in parts of the requested length (binary-escaped),
// "g", "P" and "G", and records every request. The acknowledgement and the
// reply leave in one write.
struct ServerOptions {
    // The packet size is hexadecimal, 4096 bytes; the client then asks for file parts of 0xffb
    // bytes, 5 fewer.
    std::string features = "PacketSize=1000;qXfer:features:read+";
    std::map<std::string, std::string> files;
    // Hex digits sent as the reply to "g"; a "G" request replaces them, so a later read sees the
    // write.
    std::string image;
    // When false, "P" gets the empty reply that means unsupported, which drives the client to "G".
    bool answersP = true;
    bool endless = false;   // every part of every file is "m" with 4000 bytes
};

// The serving callback and the test share one State, whose mutex guards both the options and the
// request log. The callback holds its own shared_ptr, so the State lives at least as long as the
// callback. Tests read the log after Finish, when the exchange is over.
class DescribingServer {
public:
    // The options are moved in after `server_` exists. A client learns the port only through
    // port(), so its requests find them in place.
    explicit DescribingServer(ServerOptions options)
        : state_(std::make_shared<State>()),
          server_([state = state_](RspPeer& peer) { Serve(*state, peer); }) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->options = std::move(options);
    }
    uint16_t port() const { return server_.port(); }
    RspScriptServer& server() { return server_; }
    Requests requests() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->requests;
    }

private:
    struct State {
        std::mutex mutex;
        ServerOptions options;
        Requests requests;
    };

    // Applies the protocol's binary escape: '}' and then the byte XOR 0x20, so '#' (0x23) goes out
    // as '}' and 0x03. Left bare, '#' would end the frame and '*' would start a run length.
    static std::string Escaped(const std::string& data) {
        std::string out;
        for (char c : data) {
            if (c == '}' || c == '#' || c == '$' || c == '*') {
                out += '}';
                c = static_cast<char>(c ^ 0x20);
            }
            out += c;
        }
        return out;
    }

    // In "qXfer:features:read:target.xml:0,ffb" the prefix takes 20 characters and the last colon
    // separates the file name from the offset. Offset and length are both hexadecimal.
    static std::string FilePart(const ServerOptions& options, const std::string& request) {
        const size_t colon = request.rfind(':');
        const size_t comma = request.find(',', colon);
        if (colon == std::string::npos || comma == std::string::npos) return "E00";
        const std::string annex = request.substr(20, colon - 20);
        const size_t offset = std::stoul(request.substr(colon + 1, comma - colon - 1), nullptr, 16);
        const size_t length = std::stoul(request.substr(comma + 1), nullptr, 16);
        // Tested before the lookup, so it needs no entry in `files`. There is never an "l", and
        // only the client's own limit ends the reading.
        if (options.endless) return "m" + std::string(4000, ' ');
        auto it = options.files.find(annex);
        if (it == options.files.end()) return "E00";
        const std::string& text = it->second;
        // substr would throw past the end. An offset equal to the size is valid and gives an empty
        // last part.
        if (offset > text.size()) return "E01";
        // A part that reaches the end exactly is already marked "l", so the client needs no extra
        // request to find the end.
        const bool last = offset + length >= text.size();
        // Cut first and escape second: `length` counts file bytes, so an escaped reply can be
        // longer than `length` while offsets stay in step with the file.
        return (last ? "l" : "m") + Escaped(text.substr(offset, length));
    }

    static std::string Answer(State& state, const std::string& request) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.requests.push_back(request);
        const ServerOptions& options = state.options;
        if (request == kQSupported) return options.features;
        if (request == "?") return "T05thread:01;";
        if (request.compare(0, 20, "qXfer:features:read:") == 0) return FilePart(options, request);
        if (request == "g") return options.image;
        if (request[0] == 'P') return options.answersP ? "OK" : "";
        if (request[0] == 'G') {
            state.options.image = request.substr(1);
            return "OK";
        }
        // "Hg1" ends here as well: the client accepts the empty reply and goes on to "g".
        return "";
    }

    static void Serve(State& state, RspPeer& peer) {
        std::string request;
        while (peer.ReadPacket(&request, false, 10000)) {
            peer.SendRaw("+" + RspFrame(Answer(state, request)));
            if (!peer.ExpectAck()) return;
        }
    }

    // Declared before `server_`, whose initialiser copies it.
    std::shared_ptr<State> state_;
    RspScriptServer server_;
};

// The filler in `values` exposes any slot that FetchReg leaves unwritten; `result` carries its
// return code, 0 for success.
std::vector<uint32_t> Fetch(ProtocolClient& client, const std::vector<uint32_t>& numbers, int* result) {
    std::vector<uint32_t> values(numbers.size(), 0xDEADBEEF);
    RdpRegFetch request{numbers.data(), values.data(), static_cast<uint32_t>(numbers.size())};
    *result = client->FetchReg(&request);
    return values;
}

std::vector<uint32_t> HostNumbers() {
    std::vector<uint32_t> numbers;
    for (uint32_t r = 0; r <= 16; ++r) numbers.push_back(r);
    return numbers;
}

int Store(ProtocolClient& client, uint32_t number, uint32_t value) {
    RdpRegStore request{number, value};
    return client->StoreReg(&request);
}

size_t CountOf(const Requests& requests, const std::string& request) {
    size_t n = 0;
    for (const std::string& r : requests) n += r == request;
    return n;
}

}  // namespace

TEST(StatusQuery, SentOnceRightAfterQSupportedWhateverItsReply) {
    const char* const replies[] = {"S05", "T05thread:01;", "W00", "E01", "OK", "O48690a"};
    const std::string image = GdbserverImage().substr(0, 17 * 8);
    for (const char* reply : replies) {
        // The thread a stop reply names is selected for the registers.
        const bool namesThread = std::string(reply) == "T05thread:01;";
        RspScriptServer scripted([reply, image, namesThread](RspPeer& peer) {
            if (!peer.Exchange(kQSupported, "PacketSize=1000") || !peer.Exchange("?", reply)) return;
            if (namesThread && !peer.Exchange("Hg1", "OK")) return;
            // The register traffic is the same whatever the reply to "?" was. The second "g" is
            // needed because a successful "P" makes the client read the image again.
            peer.Exchange("g", image) && peer.Exchange("P1=05000000", "OK") && peer.Exchange("g", image);
            peer.ReadByte(3000);
        });
        // An answer that is no reply to "?" leaves it owed: scaled down,
        // the open included.
        ProtocolClient client(scripted.port(), true, kTestReplyTimeoutMs, ProtocolClient::OpenWait::kGivenT);
        ASSERT_EQ(0, client.openResult()) << reply;
        int result = -1;
        EXPECT_EQ(CoreValue(15), Fetch(client, {15}, &result)[0]) << reply;
        EXPECT_EQ(0, result);
        EXPECT_EQ(0, Store(client, 1, 5)) << reply;
        EXPECT_EQ(CoreValue(0), Fetch(client, {0}, &result)[0]) << reply;
        Finish(client, scripted);
        // Compares the raw bytes, the client's '+' after each reply included, so a repeated "?" or
        // a missing acknowledgement would show.
        EXPECT_EQ(RspFrame(kQSupported) + "+" + RspFrame("?") + "+" + (namesThread ? RspFrame("Hg1") + "+" : "") +
                      RspFrame("g") + "+" + RspFrame("P1=05000000") + "+" + RspFrame("g") + "+",
                  scripted.Received())
            << reply;
    }
}

TEST(StatusQuery, SilenceLeavesTheSessionUsable) {
    const std::string image = GdbserverImage().substr(0, 17 * 8);
    RspScriptServer server([image](RspPeer& peer) {
        if (!peer.Exchange(kQSupported, "PacketSize=1000")) return;
        if (peer.NextPacket() != "?") return;
        // Never answered: the client waits for its reply, each time within
        // T, and then lets it go (it would come before the '+' of the next
        // request, recognisably stale).
        peer.Exchange("g", image);
        peer.ReadByte(3000);
    });
    ProtocolClient client(server.port(), true, kTestReplyTimeoutMs, ProtocolClient::OpenWait::kGivenT);
    ASSERT_EQ(0, client.openResult());
    EXPECT_EQ(FindRegLayout("CM3"), client->Layout());
    int result = -1;
    EXPECT_EQ(CoreValue(13), Fetch(client, {13}, &result)[0]);
    EXPECT_EQ(0, result);
    Finish(client, server);
    // No '+' stands between "?" and "g": there was no reply to acknowledge, and the query was not
    // sent again.
    EXPECT_EQ(RspFrame(kQSupported) + "+" + RspFrame("?") + RspFrame("g") + "+", server.Received());
}

TEST(DescribedRegisters, GdbserverLayoutReadsCpsrAfterPc) {
    ServerOptions options;
    options.files["target.xml"] = GdbserverArm();
    options.image = GdbserverImage();
    DescribingServer server(options);
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    ASSERT_NE(nullptr, client->Layout());
    EXPECT_STREQ("target.xml", client->Layout()->name);
    int result = -1;
    std::vector<uint32_t> expected;
    for (uint32_t r = 0; r < 16; ++r) expected.push_back(CoreValue(r));
    expected.push_back(kCpsr);
    // cpsr is read at digit 128. The legacy offset 328 would fall into d12, (328 - 136) / 16 = 12,
    // and give 0xdddddddd.
    EXPECT_EQ(expected, Fetch(client, HostNumbers(), &result));
    EXPECT_EQ(0, result);
    // Nothing else of the layout reaches the host.
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0}), Fetch(client, {17, 25, 50}, &result));

    // "P" with the description's number of cpsr.
    EXPECT_EQ(0, Store(client, 16, 0x60000010));
    EXPECT_EQ(0, Store(client, 15, 0x00010074));
    Finish(client, server.server());
    // "Hg" selects the thread of the status query's reply, as GDB does.
    EXPECT_EQ((Requests{kQSupported, "?", "qXfer:features:read:target.xml:0,ffb", "Hg1", "g", "P19=10000060",
                        "Pf=74000100"}),
              server.requests());
}

TEST(DescribedRegisters, IncludesReadInPartsWithEscapes) {
    // QEMU's description of an M-profile board, with a comment holding every
    // character that travels escaped; at packet size 0x80 each file comes in
    // parts of 0x7b bytes.
    ServerOptions options;
    options.features = "PacketSize=80;qXfer:features:read+";
    options.files["target.xml"] =
        "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target><architecture>arm"
        "</architecture><xi:include href=\"arm-m-profile.xml\"/><xi:include href=\"arm-vfp.xml\"/>"
        "<xi:include href=\"system-registers.xml\"/></target>";
    options.files["arm-m-profile.xml"] =
        "<?xml version=\"1.0\"?>\n<!-- $#}* ${#}*} -->\n<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n"
        "<feature name=\"org.gnu.gdb.arm.m-profile\">\n" +
        CoreRegs() + Reg("xpsr", 32, " regnum=\"25\"") + "</feature>\n";
    // These registers are described but missing from the "g" image below, which stops after 136
    // digits; a fetch of the host's registers must still succeed.
    std::string vfp;
    for (int d = 0; d < 16; ++d) vfp += Reg("d" + std::to_string(d), 64, " type=\"ieee_double\"");
    options.files["arm-vfp.xml"] = "<feature name=\"org.gnu.gdb.arm.vfp\">" + vfp + Reg("fpscr", 32) + "</feature>";
    options.files["system-registers.xml"] = "<feature name=\"org.qemu.gdb.arm.sys.regs\"></feature>";
    // QEMU's "g" carries the core registers and xpsr only.
    std::string image;
    for (uint32_t r = 0; r < 16; ++r) image += Le32(CoreValue(r));
    image += Le32(0x41000000);
    options.image = image;
    DescribingServer server(options);
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    int result = -1;
    std::vector<uint32_t> values = Fetch(client, HostNumbers(), &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ(CoreValue(15), values[15]);
    EXPECT_EQ(0x41000000u, values[16]);
    EXPECT_EQ(0, Store(client, 16, 0x21000000));
    Finish(client, server.server());

    Requests expected = {kQSupported, "?"};
    for (const char* file : {"target.xml", "arm-m-profile.xml", "arm-vfp.xml", "system-registers.xml"}) {
        const size_t size = options.files[file].size();
        // Mirrors the server's end test: a file of 0x7b bytes takes one request, one of 0x7c takes
        // two, at offsets 0 and 0x7b.
        for (size_t offset = 0;; offset += 0x7b) {
            expected.push_back(FeatureReadRequest(file, static_cast<uint32_t>(offset), 0x7b));
            if (offset + 0x7b >= size) break;
        }
    }
    expected.insert(expected.end(), {"Hg1", "g", "P19=00000021"});
    EXPECT_EQ(expected, server.requests());
}

TEST(DescribedRegisters, NumbersAndTheGFallbackFollowTheDescription) {
    // cpsr without a number of its own is 16; the server takes no "P", so
    // the write goes back as the whole image in the described layout.
    ServerOptions options;
    options.files["target.xml"] = GdbserverArm("");
    options.image = GdbserverImage();
    options.answersP = false;
    DescribingServer server(options);
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    // The empty reply to "P10" makes the client read "g", patch the image and send it back as "G".
    EXPECT_EQ(0, Store(client, 16, 0x80000010));
    // Here "P" is known to be missing and the image is at hand, so a single "G" suffices.
    EXPECT_EQ(0, Store(client, 2, 0x12345678));
    int result = -1;
    // Served from the image the client kept: the list of requests has no "g" after the writes.
    EXPECT_EQ((std::vector<uint32_t>{0x80000010, 0x12345678, CoreValue(3)}), Fetch(client, {16, 2, 3}, &result));
    Finish(client, server.server());

    std::string first = GdbserverImage();
    // cpsr follows sixteen registers of 8 digits, so it starts at 16 * 8 = 128; r2 starts at 2 * 8
    // = 16.
    first.replace(128, 8, Le32(0x80000010));
    // The second "G" has to carry the first write too, or it would undo it.
    std::string second = first;
    second.replace(16, 8, Le32(0x12345678));
    EXPECT_EQ((Requests{kQSupported, "?", "qXfer:features:read:target.xml:0,ffb", "Hg1", "P10=10000080", "g",
                        "G" + first, "G" + second}),
              server.requests());
}

TEST(DescribedRegisters, UnusableDescriptionKeepsTheLegacyLayout) {
    // The legacy image: xPSR at digit 328.
    std::string legacy;
    for (uint32_t r = 0; r < 16; ++r) legacy += Le32(CoreValue(r));
    // After the 128 core digits come eight fields of 24 and one of 8, 200 in all, which puts xPSR
    // at 328.
    legacy += std::string(8 * 24 + 8, '0') + Le32(0x01000000);

    std::string deep;
    for (int i = 0; i <= TARGET_DESCRIPTION_MAX_DEPTH; ++i) deep += "<feature>";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        bool endless;
    } cases[] = {
        {"refused", {}, false},
        {"not XML", {{"target.xml", "<target><feature>"}}, false},
        {"too deep", {{"target.xml", deep}}, false},
        {"include refused", {{"target.xml", "<target><xi:include href=\"core.xml\"/></target>"}}, false},
        {"include of itself", {{"target.xml", "<target><xi:include href=\"target.xml\"/></target>"}}, false},
        {"register without size", {{"target.xml", "<feature><reg name=\"r0\"/></feature>"}}, false},
        {"endless", {}, true},
    };
    for (const Case& c : cases) {
        // Made before the client opens, since the message is written during the open, and anew for
        // each case so that the count starts at zero.
        ListWinCapture output;
        ServerOptions options;
        options.files = c.files;
        options.endless = c.endless;
        options.image = legacy;
        DescribingServer server(options);
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult()) << c.what;
        EXPECT_EQ(FindRegLayout("CM3"), client->Layout()) << c.what;
        EXPECT_EQ(nullptr, client->DescribedLayout()) << c.what;
        EXPECT_EQ(1u, output.Count(kUnusable)) << c.what;
        int result = -1;
        // Register 16 is read at digit 328 here, not at 128 as in the described layout.
        EXPECT_EQ((std::vector<uint32_t>{CoreValue(15), 0x01000000}), Fetch(client, {15, 16}, &result)) << c.what;
        Finish(client, server.server());
        const Requests requests = server.requests();
        EXPECT_EQ(1u, CountOf(requests, "?")) << c.what;
        EXPECT_EQ("g", requests.back()) << c.what;
        if (c.endless) {  // the bound ends it: 4000 bytes a part; "Hg1" before "g"
            // Four of the five are qSupported, "?", "Hg1" and "g"; the fifth is the part that
            // takes the text past the limit, after TARGET_DESCRIPTION_MAX_TEXT / 4000 parts within
            // it.
            EXPECT_EQ(TARGET_DESCRIPTION_MAX_TEXT / 4000 + 5, requests.size());
        }
    }

    // Not offered: not asked for, and nothing to report.
    for (const char* features : {"PacketSize=1000", "PacketSize=1000;qXfer:features:read-",
                                 "PacketSize=1000;qXfer:features:read?"}) {
        ListWinCapture output;
        ServerOptions options;
        options.features = features;
        options.image = legacy;
        DescribingServer server(options);
        ProtocolClient client(server.port(), true);
        ASSERT_EQ(0, client.openResult());
        EXPECT_EQ(FindRegLayout("CM3"), client->Layout());
        EXPECT_FALSE(output.Contains(kUnusable));
        Finish(client, server.server());
        // Only a trailing '+' counts as an offer: '-' and '?' are treated like a missing feature.
        // With no register access, "Hg1" and "g" are absent too.
        EXPECT_EQ((Requests{kQSupported, "?"}), server.requests()) << features;
    }
}

TEST(DescribedRegisters, ASecondOpenStartsFromTheLegacyLayout) {
    // The first qSupported offers the description, the second does not.
    auto opens = std::make_shared<int>(0);
    RspScriptServer server(RspScriptServer::Table([opens](const std::string& request, std::string* reply) {
        if (request == kQSupported)
            *reply = ++*opens == 1 ? "PacketSize=1000;qXfer:features:read+" : "PacketSize=1000";
        else if (request == "qXfer:features:read:target.xml:0,ffb")
            *reply = "l" + GdbserverArm();
        else if (request == "?")
            *reply = "S05";
        return true;
    }));
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    // Confirms that the described layout was in use; without it the checks after the second open
    // would prove nothing.
    EXPECT_STREQ("target.xml", client->Layout()->name);
    // Opening the same object again has to drop the description; kept, it would place register 16
    // at digit 128 for a server that uses the legacy offset.
    EXPECT_EQ(0, client->Open(0));
    EXPECT_EQ(FindRegLayout("CM3"), client->Layout());
    EXPECT_EQ(nullptr, client->DescribedLayout());
    Finish(client, server);
}
