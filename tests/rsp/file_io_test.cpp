// The target's system calls over GDB's File-I/O protocol, and the console
// lines they (and the server's console output) make in the output window:
// the request parser, the reply, the line assembly, and whole runs against
// a scripted target that makes the calls while it runs or steps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "rsp/console_lines.h"
#include "rsp/encoding.h"
#include "rsp/file_io.h"
#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/listwin.h"

namespace {

const char kAllActions[] = "vCont;c;C;s;S";
const char kStop[] = "T05thread:01;";
constexpr uint32_t kRam = 0x20000000;
constexpr size_t kRamSize = 64 * 1024;
// The text of one output-window message at most, its line feed and NUL
// aside.
constexpr size_t kLineLimit = 2046;

// ------------------------------------------------------------ line assembly

class RecordedLines : public LineSink {
public:
    void Line(const char* text, size_t length) override { lines.emplace_back(text, length); }
    std::vector<std::string> lines;
};

struct Piece {
    int stream;
    std::string bytes;
};

std::vector<std::string> Assemble(const std::vector<Piece>& pieces, bool flush, size_t limit = 16) {
    ConsoleLines console(limit);
    RecordedLines sink;
    for (const Piece& piece : pieces)
        console.Add(piece.stream, reinterpret_cast<const uint8_t*>(piece.bytes.data()), piece.bytes.size(), sink);
    if (flush) console.Flush(sink);
    return sink.lines;
}

using Lines = std::vector<std::string>;

TEST(ConsoleLines, LineEndsPartsAndStreams) {
    const int out = ConsoleLines::kTargetStdout, err = ConsoleLines::kTargetStderr, server = ConsoleLines::kServer;
    const struct {
        const char* what;
        std::vector<Piece> pieces;
        bool flush;
        Lines lines;
    } cases[] = {
        {"one line", {{out, "hello\n"}}, false, {"hello"}},
        {"two pieces, one line", {{out, "hel"}, {out, "lo\n"}}, false, {"hello"}},
        {"partial held", {{out, "abc"}}, false, {}},
        {"partial flushed", {{out, "abc"}}, true, {"abc"}},
        {"CR LF", {{out, "a\r\nb\r\n"}}, false, {"a", "b"}},
        {"CR LF across pieces", {{out, "a\r"}, {out, "\nb\n"}}, false, {"a", "b"}},
        {"lone CR", {{out, "10%\r20%\r"}}, false, {"10%", "20%"}},
        {"empty lines", {{out, "\n\n"}}, false, {"", ""}},
        {"NUL left out", {{out, std::string("a\0b\n", 4)}}, false, {"ab"}},
        {"other stream ends the line", {{out, "abc"}, {err, "x\n"}}, false, {"abc", "x"}},
        {"server after target", {{out, "abc"}, {server, "srv\n"}, {out, "d\n"}}, false, {"abc", "srv", "d"}},
        {"limit exactly", {{out, "0123456789abcdef\n"}}, false, {"0123456789abcdef"}},
        {"split past the limit", {{out, "0123456789abcdefXY\n"}}, false, {"0123456789abcdef", "XY"}},
        // "é" is C3 A9: the cut goes before its lead byte.
        {"no cut inside UTF-8", {{out, "0123456789abcde\xc3\xa9Z\n"}}, false, {"0123456789abcde", "\xc3\xa9Z"}},
        {"tab kept", {{out, "a\tb\n"}}, false, {"a\tb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.lines, Assemble(c.pieces, c.flush));
    }
}

TEST(ConsoleLines, LongLineInPartsOfTheLimit) {
    std::string line;
    for (int i = 0; i < 10 * 1024; ++i) line.push_back(static_cast<char>('a' + i % 26));
    const Lines lines = Assemble({{1, line + "\n"}}, false, kLineLimit);
    ASSERT_EQ(6u, lines.size());
    std::string joined;
    for (const std::string& part : lines) {
        EXPECT_LE(part.size(), kLineLimit);
        joined += part;
    }
    EXPECT_EQ(line, joined);
}

// ------------------------------------------------------------ requests and replies

TEST(FileIoRequest, Shapes) {
    const struct {
        const char* packet;
        FileIoCall call;
        bool wellFormed;
        std::vector<int64_t> values;
    } cases[] = {
        {"Fwrite,00000002,00000088,00000016", FileIoCall::kWrite, true, {2, 0x88, 0x16}},
        {"Fread,0,20000000,40", FileIoCall::kRead, true, {0, 0x20000000, 0x40}},
        {"Flseek,3,-10,1", FileIoCall::kLseek, true, {3, -0x10, 1}},
        {"Fopen,20000008/1a,0,1a4", FileIoCall::kOpen, true, {0x20000008, 0, 0x1a4}},
        {"Fsystem,20000108/0", FileIoCall::kSystem, true, {0x20000108}},
        {"Fisatty,1", FileIoCall::kIsatty, true, {1}},
        {"Fgettimeofday,20000000,0", FileIoCall::kGettimeofday, true, {0x20000000, 0}},
        {"Fwrite,1,2", FileIoCall::kWrite, false, {}},
        {"Fwrite,1,2,3,4", FileIoCall::kWrite, false, {}},
        {"Fwrite,1,,3", FileIoCall::kWrite, false, {}},
        {"Fwrite,1,2g,3", FileIoCall::kWrite, false, {}},
        {"Fwrite,-1,2,3", FileIoCall::kWrite, false, {}},
        {"Fwrite,1,100000000,3", FileIoCall::kWrite, false, {}},
        {"Fwrite,1,0000000000000000000020000000,3", FileIoCall::kWrite, true, {1, 0x20000000, 3}},
        {"Flseek,1,10000000000000000,0", FileIoCall::kLseek, false, {}},
        {"Fopen,20000000,0,0", FileIoCall::kOpen, false, {}},
        {"Fopen,20000000/,0,0", FileIoCall::kOpen, false, {}},
        {"Fisatty", FileIoCall::kIsatty, false, {}},
        {"Fisatty,1;", FileIoCall::kIsatty, false, {}},
        {"Fbogus,1", FileIoCall::kUnknown, false, {}},
        {"Fwrites,1,2,3", FileIoCall::kUnknown, false, {}},
        {"F", FileIoCall::kUnknown, false, {}},
        {"T05", FileIoCall::kUnknown, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        const FileIoRequest request = ParseFileIoRequest(c.packet);
        EXPECT_EQ(c.call, request.call);
        EXPECT_EQ(c.wellFormed, request.wellFormed);
        if (!c.wellFormed) continue;
        ASSERT_EQ(c.values.size(), request.argumentCount);
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(c.values[i], request.arguments[i].value);
    }
    EXPECT_EQ(0x1au, ParseFileIoRequest("Fopen,20000008/1a,0,1a4").arguments[0].length);
}

TEST(FileIoReply, Forms) {
    EXPECT_EQ("F18", FileIoReply(FileIoResult{0x18, 0}, false));
    EXPECT_EQ("F0", FileIoReply(FileIoResult{0, 0}, false));
    EXPECT_EQ("F-1,1", FileIoReply(FileIoResult{-1, FILEIO_EPERM}, false));
    EXPECT_EQ("F18,0,C", FileIoReply(FileIoResult{0x18, 0}, true));
    EXPECT_EQ("F-1,9,C", FileIoReply(FileIoResult{-1, FILEIO_EBADF}, true));
}

// ------------------------------------------------------------ a target that makes the calls

// A target that makes system calls while it runs: after the resume request
// it sends each request of the list, serves the memory requests that come
// ("m" and "M" on its RAM at kRam; the "X" probe is answered as not
// handled) and takes the "F" answer before the next one; then it reports
// the stop. Every request and answer is recorded.
struct Script {
    std::vector<std::string> requests;
    std::string resume = "vCont;c";
    std::string stop = kStop;
    // Called before a memory request is answered.
    std::function<void()> beforeMemoryReply;
    // Sent before the first request (the resume's '+' out of the way).
    bool waitForInterruptFirst = false;
};

class FileIoServer {
public:
    FileIoServer(Script script, std::vector<uint8_t> ram)
        : state_(std::make_shared<State>()),
          server_([state = state_, script = std::move(script)](RspPeer& peer) { Serve(*state, script, peer); }) {
        ram.resize(kRamSize);
        state_->ram = std::move(ram);
    }

    uint16_t port() const { return server_.port(); }
    RspScriptServer& server() { return server_; }
    std::vector<std::string> Answers() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->answers;
    }
    std::vector<std::string> MemoryRequests() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->memoryRequests;
    }
    std::vector<uint8_t> Ram() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->ram;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<uint8_t> ram;
        std::vector<std::string> answers;
        std::vector<std::string> memoryRequests;
    };

    static std::string Answer(State& state, const std::string& request) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.memoryRequests.push_back(request);
        const size_t comma = request.find(',');
        if (request.empty() || comma == std::string::npos) return "";
        const uint32_t address = static_cast<uint32_t>(std::strtoul(request.substr(1, comma - 1).c_str(), nullptr, 16));
        const uint32_t count = static_cast<uint32_t>(std::strtoul(request.c_str() + comma + 1, nullptr, 16));
        const bool inRange = address >= kRam && uint64_t{address - kRam} + count <= state.ram.size();
        if (request[0] == 'X') return "";
        if (!inRange) return "E14";
        if (request[0] == 'm') return HexBytes(state.ram.data() + (address - kRam), count);
        if (request[0] == 'M') {
            const size_t colon = request.find(':');
            if (colon == std::string::npos) return "E02";
            DecodeHexBytes(request.c_str() + colon + 1, state.ram.data() + (address - kRam), count);
            return "OK";
        }
        return "";
    }

    static void Serve(State& state, const Script& script, RspPeer& peer) {
        if (!ServeOpen(peer, "PacketSize=1000")) return;
        if (!peer.Exchange("vCont?", kAllActions)) return;
        if (peer.NextPacket() != script.resume) return;
        if (script.waitForInterruptFirst) {
            int c;
            while ((c = peer.ReadByte(5000)) >= 0 && c != 0x03) {
            }
            if (c != 0x03) return;
        }
        for (const std::string& request : script.requests) {
            peer.SendPacket(request);
            if (!peer.ExpectAck()) return;
            std::string packet;
            for (;;) {
                if (!peer.ReadPacket(&packet, false, 10000)) return;
                if (!packet.empty() && packet[0] == 'F') break;
                if (script.beforeMemoryReply) script.beforeMemoryReply();
                peer.SendRaw("+" + RspFrame(Answer(state, packet)));
                if (!peer.ExpectAck()) return;
            }
            peer.SendRaw("+");
            std::lock_guard<std::mutex> lock(state.mutex);
            state.answers.push_back(packet);
        }
        peer.SendPacket(script.stop);
        peer.ExpectAck();
        while (peer.ReadByte(3000) >= 0) {
        }
    }

    std::shared_ptr<State> state_;
    RspScriptServer server_;
};

Script Calls(std::vector<std::string> requests) {
    Script script;
    script.requests = std::move(requests);
    return script;
}

std::vector<uint8_t> RamWith(const std::vector<std::pair<uint32_t, std::string>>& texts) {
    std::vector<uint8_t> ram(kRamSize, 0);
    for (const auto& text : texts) std::memcpy(ram.data() + (text.first - kRam), text.second.data(), text.second.size());
    return ram;
}

// What one run against the target gave.
struct RunOutcome {
    int result = -1;
    int32_t stopSignal = -1;
    std::vector<std::string> answers;
    std::vector<std::string> memoryRequests;
    std::vector<std::string> messages;
    std::vector<uint8_t> ram;
    std::string wire;
};

RunOutcome RunAgainst(Script script, std::vector<uint8_t> ram, bool step = false,
                      int replyTimeoutMs = kDriverReplyTimeoutMs) {
    ListWinCapture output;
    if (step) script.resume = "vCont;s";
    FileIoServer server(std::move(script), std::move(ram));
    ProtocolClient client(server.port(), true, replyTimeoutMs);
    RunOutcome outcome;
    if (client.openResult() != 0) return outcome;
    RdpRunRequest request{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
    outcome.result = step ? client->Step(&request) : client->Execute(&request);
    outcome.stopSignal = request.stopSignal;
    Finish(client, server.server());
    outcome.answers = server.Answers();
    outcome.memoryRequests = server.MemoryRequests();
    outcome.messages = output.Messages();
    outcome.ram = server.Ram();
    outcome.wire = server.server().Received();
    return outcome;
}

uint64_t BigEndian(const std::vector<uint8_t>& bytes, size_t at, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
    return value;
}

}  // namespace

// Each call as a target makes it: what it is answered, what the user sees,
// and whether the client read target memory for it at all (a refused call
// never even reads its path or command).
TEST(FileIo, EachCall) {
    const std::vector<uint8_t> ram = RamWith({{kRam, "hello\n"}, {kRam + 0x100, "/etc/passwd"}});
    const struct {
        const char* request;
        const char* answer;
        Lines messages;
        bool readsMemory;
    } cases[] = {
        {"Fwrite,1,20000000,6", "F6", {"hello\n"}, true},
        {"Fwrite,00000002,20000000,00000006", "F6", {"hello\n"}, true},
        {"Fwrite,1,20000000,0", "F0", {}, false},
        {"Fwrite,0,20000000,6", "F-1,9", {}, false},
        {"Fwrite,3,20000000,6", "F-1,9", {}, false},
        {"Fwrite,1,30000000,6", "F-1,e", {}, true},  // memory the target cannot read
        {"Fwrite,1,20000000,10001", "F-1,16", {}, false},
        {"Fread,0,20000000,40", "F0", {}, false},
        {"Fread,1,20000000,40", "F-1,9", {}, false},
        {"Fread,3,20000000,40", "F-1,9", {}, false},
        {"Fisatty,0", "F1", {}, false},
        {"Fisatty,2", "F1", {}, false},
        {"Fisatty,3", "F0", {}, false},
        {"Fclose,1", "F0", {}, false},
        {"Fclose,3", "F-1,9", {}, false},
        {"Flseek,1,0,0", "F-1,1d", {}, false},
        {"Flseek,3,-10,1", "F-1,9", {}, false},
        {"Fopen,20000100/c,0,1a4", "F-1,1", {}, false},
        {"Fopen,20000100/c,602,1a4", "F-1,1", {}, false},
        {"Funlink,20000100/c", "F-1,1", {}, false},
        {"Frename,20000100/c,20000100/c", "F-1,1", {}, false},
        {"Fstat,20000100/c,20000200", "F-1,1", {}, false},
        {"Fsystem,20000100/c", "F-1,1", {}, false},
        {"Fsystem,20000100/0", "F0", {}, false},
        {"Ffstat,3,20000200", "F-1,9", {}, false},
        {"Fgettimeofday,20000200,1", "F-1,16", {}, false},
        {"Fgettimeofday,0,0", "F0", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const RunOutcome run = RunAgainst(Calls({c.request}), ram);
        EXPECT_EQ(0, run.result);
        EXPECT_EQ(5, run.stopSignal);
        EXPECT_EQ(Lines{c.answer}, run.answers);
        EXPECT_EQ(c.messages, run.messages);
        bool readMemory = false;
        for (const std::string& r : run.memoryRequests) readMemory = readMemory || r[0] == 'm';
        EXPECT_EQ(c.readsMemory, readMemory);
    }
}

// The calls that write their answer into target memory, in the protocol's
// big-endian layouts.
TEST(FileIo, StructuresWritten) {
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    const RunOutcome run = RunAgainst(Calls({"Fgettimeofday,20000200,0", "Ffstat,1,20000300", "Ffstat,0,20000400"}),
                                      RamWith({{kRam + 0x300, std::string(64, '\xee')}}));
    const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_EQ(0, run.result);
    EXPECT_EQ((Lines{"F0", "F0", "F0"}), run.answers);
    ASSERT_EQ(kRamSize, run.ram.size());
    const uint64_t seconds = BigEndian(run.ram, 0x200, 4);
    EXPECT_GE(seconds + 1, before);
    EXPECT_LE(seconds, after + 1);
    EXPECT_LT(BigEndian(run.ram, 0x204, 8), 1000000u);
    // st_mode: a character device, writable (descriptor 1) or readable (0)
    // by its owner; st_nlink 1; st_blksize 512; everything else 0.
    EXPECT_EQ(0x2080u, BigEndian(run.ram, 0x300 + 8, 4));
    EXPECT_EQ(1u, BigEndian(run.ram, 0x300 + 12, 4));
    EXPECT_EQ(512u, BigEndian(run.ram, 0x300 + 36, 8));
    for (size_t at : {0, 4, 16, 20, 24, 28, 44, 52, 56, 60}) EXPECT_EQ(0u, BigEndian(run.ram, 0x300 + at, 4)) << at;
    EXPECT_EQ(0x2100u, BigEndian(run.ram, 0x400 + 8, 4));
}

TEST(FileIo, MalformedRequestsAnsweredAtOnce) {
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"Fbogus,1,2", "F-1,58"},
        {"F", "F-1,58"},
        {"Fwrite,1,20000000", "F-1,16"},
        {"Fwrite,1,20000000,6,7", "F-1,16"},
        {"Fwrite,1,zz,6", "F-1,16"},
        {"Fwrite,1,120000000,6", "F-1,16"},
        {"Fwrite,1,ffffffff,6", "F-1,e"},  // would wrap past the address space
        {"Fopen,20000100,0,0", "F-1,16"},
        {"Fisatty,", "F-1,16"},
    };
    std::vector<std::string> requests;
    std::vector<std::string> answers;
    for (const auto& c : cases) {
        requests.push_back(c.request);
        answers.push_back(c.answer);
    }
    // Nothing waits for a reply time-out: with a long T, a single such wait
    // would take the run past half of it, which a starved machine does not.
    const int replyTimeoutMs = 20 * kDriverReplyTimeoutMs;
    const uint64_t start = plat::MonotonicMs();
    const RunOutcome run = RunAgainst(Calls(requests), RamWith({}), false, replyTimeoutMs);
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(answers, run.answers);
    EXPECT_TRUE(run.memoryRequests.empty());
    EXPECT_LT(plat::MonotonicMs() - start, static_cast<uint64_t>(replyTimeoutMs / 2));
}

TEST(FileIo, RequestDuringAStep) {
    const RunOutcome run = RunAgainst(Calls({"Fwrite,1,20000000,3"}), RamWith({{kRam, "ok\n"}}), true);
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(5, run.stopSignal);
    EXPECT_EQ(Lines{"F3"}, run.answers);
    EXPECT_EQ(Lines{"ok\n"}, run.messages);
}

// Lines of several writes are joined; a line without its end is shown when
// the run's stop ends it; a request that is no console write ends one too.
TEST(FileIo, PartialLines) {
    const std::vector<uint8_t> ram = RamWith({{kRam, "Hello, "}, {kRam + 0x10, "world\nnext"}, {kRam + 0x20, "> "}});
    const RunOutcome run = RunAgainst(
        Calls({"Fwrite,1,20000000,7", "Fwrite,1,20000010,a", "Fwrite,1,20000020,2", "Fread,0,20000030,10",
               "Fwrite,1,20000010,a"}),
        ram);
    EXPECT_EQ(0, run.result);
    EXPECT_EQ((Lines{"F7", "Fa", "F2", "F0", "Fa"}), run.answers);
    EXPECT_EQ((Lines{"Hello, world\n", "next> \n", "world\n", "next\n"}), run.messages);
}

TEST(FileIo, TenKibLineSplitNeverDropped) {
    std::string line;
    for (int i = 0; i < 10 * 1024; ++i) line.push_back(static_cast<char>('A' + i % 26));
    const RunOutcome run = RunAgainst(Calls({"Fwrite,1,20000000,2801"}), RamWith({{kRam, line + "\n"}}));
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(Lines{"F2801"}, run.answers);
    ASSERT_EQ(6u, run.messages.size());
    std::string joined;
    for (const std::string& message : run.messages) {
        ASSERT_FALSE(message.empty());
        EXPECT_EQ('\n', message.back());
        EXPECT_LE(message.size(), kLineLimit + 1);
        joined += message.substr(0, message.size() - 1);
    }
    EXPECT_EQ(line, joined);
}

// Within a run (BeginRun .. EndRun) a partial line lasts through the stops
// of its resumes, and the end of the run shows it.
TEST(FileIo, PartialLineLastsThroughTheRun) {
    ListWinCapture output;
    RspScriptServer server([](RspPeer& peer) {
        if (!ServeOpen(peer, "PacketSize=1000")) return;
        if (!peer.Exchange("vCont?", kAllActions)) return;
        for (const char* text : {"6162", "630a64"}) {
            if (peer.NextPacket() != "vCont;c") return;
            peer.Reply("Fwrite,1,20000000," + std::to_string(std::strlen(text) / 2));
            if (peer.NextPacket().rfind("m20000000,", 0) != 0) return;
            peer.Reply(text);
            if (peer.NextPacket()[0] != 'F') return;
            peer.Reply("T02thread:01;");
        }
        while (peer.ReadByte(3000) >= 0) {
        }
    });
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    client->BeginRun();
    RdpRunRequest request{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
    EXPECT_EQ(0, client->Execute(&request));
    EXPECT_TRUE(output.Messages().empty());
    EXPECT_EQ(0, client->Execute(&request));
    EXPECT_EQ(Lines{"abc\n"}, output.Messages());
    client->EndRun();
    EXPECT_EQ((Lines{"abc\n", "d\n"}), output.Messages());
    Finish(client, server);
}

namespace {

// A halt asked for while a request is served reaches the server with the
// request's answer (",C"), never as an interrupt byte among its exchanges;
// the server then reports the stop and the run ends with it. The server
// answers the request's memory reads only once the halt has been taken,
// each after a delay: a request whose exchanges outlast the halt's second
// must not have them cancelled.
void HaltWhileServing(uint32_t count, int delayPerReplyMs) {
    std::atomic<bool> serving{false};
    std::atomic<bool> halted{false};
    Script script;
    script.requests = {"Fwrite,1,20000000," + HexNumber(count)};
    script.stop = "T02thread:01;";
    script.beforeMemoryReply = [&] {
        serving = true;
        const uint64_t deadline = plat::MonotonicMs() + 5000;
        while (!halted && plat::MonotonicMs() < deadline) plat::SleepMs(2);
        if (delayPerReplyMs > 0) plat::SleepMs(delayPerReplyMs);
    };
    ListWinCapture output;
    FileIoServer server(script, RamWith({{kRam, std::string(count - 1, 'x') + "\n"}}));
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    client->BeginRun();
    std::atomic<int> result{-1};
    RdpRunRequest request{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
    std::thread run([&] { result = client->Execute(&request); });
    const uint64_t deadline = plat::MonotonicMs() + 5000;
    while (!serving && plat::MonotonicMs() < deadline) plat::SleepMs(2);
    ASSERT_TRUE(serving.load());
    std::thread halt([&] { client->Halt(); });
    while (!ProtocolTestSeam::HaltLatched(client.protocol()) && plat::MonotonicMs() < deadline) plat::SleepMs(2);
    halted = true;
    halt.join();
    run.join();
    client->EndRun();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(2, request.stopSignal);
    Finish(client, server.server());
    EXPECT_EQ(Lines{"F" + HexNumber(count) + ",0,C"}, server.Answers());
    std::string shown;
    for (const std::string& message : output.Messages()) shown += message.substr(0, message.size() - 1);
    EXPECT_EQ(std::string(count - 1, 'x'), shown);
    EXPECT_EQ((count - 1 + kLineLimit - 1) / kLineLimit, output.Messages().size());
    EXPECT_EQ(std::string::npos, server.server().Received().find('\x03'));
}

}  // namespace

// One short request, and one of five memory reads 300 ms apart.
TEST(FileIo, HaltInTheMiddleOfARequest) {
    HaltWhileServing(3, 0);
    HaltWhileServing(10 * 1024, 300);
}

// A halt whose interrupt byte reached the server as the target entered a
// system call (a server that ignores the byte then, as QEMU does) is passed
// on with the answer to that call: the halt is not lost.
TEST(FileIo, HaltJustBeforeARequest) {
    Script script;
    script.requests = {"Fwrite,1,20000000,3"};
    script.stop = "T02thread:01;";
    script.waitForInterruptFirst = true;
    ListWinCapture output;
    FileIoServer server(script, RamWith({{kRam, "hi\n"}}));
    ProtocolClient client(server.port(), true);
    ASSERT_EQ(0, client.openResult());
    client->BeginRun();
    std::atomic<int> result{-1};
    RdpRunRequest request{RDP_NO_THREAD, RDP_ALL_THREADS, 0, 0, -1, 0};
    std::thread run([&] { result = client->Execute(&request); });
    const uint64_t deadline = plat::MonotonicMs() + 5000;
    while (!client->WaitingForStop() && plat::MonotonicMs() < deadline) plat::SleepMs(2);
    client->Halt();
    run.join();
    client->EndRun();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(2, request.stopSignal);
    Finish(client, server.server());
    EXPECT_EQ(Lines{"F3,0,C"}, server.Answers());
}
