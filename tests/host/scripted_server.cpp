// A scripted GDB server for the qmxhost checks of a misbehaving server: it
// serves one client on a free loopback port the way gdbserver does (every
// request acknowledged and answered, the last reply sent again for each '-')
// except where the named scenario says otherwise.
//
//   qmx_scripted_server SCENARIO
//   qmx_scripted_server imperfect CASE SLOT     (see ServeImperfect)
//
// Its delays are measured in the client's reply time-out T, taken from
// QMX_GDB_TEST_REPLY_TIMEOUT_MS as the driver takes it (1000 ms without it).
//
// Prints "port N" once it listens and "late reply sent" when a reply held
// back past the client's patience has gone out; when the client has gone,
// prints one "request TEXT" line per request received, "largest N" (the
// longest frame received after the first, qSupported, which comes before the
// client knows a size; framing included) and "naks N" (the '-' received).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/session.h"
#include "platform/net.h"
#include "rsp/encoding.h"
#include "tests/support/imperfect_server.h"
#include "tests/support/rsp_peer.h"

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How one request is handled.
// The reply time-out T of the client, in milliseconds.
int g_replyTimeoutMs = 1000;

// Tenths of T, in milliseconds.
int TenthsOfT(int tenths) { return tenths * g_replyTimeoutMs / 10; }

struct Plan {
    bool ack = true;
    bool answer = true;
    std::string reply;
    int delayMs = 0;           // between the acknowledgement and the reply
    bool late = false;         // the delay outlasts the client's patience
    int stallMs = 0;           // in the middle of the reply
    bool damaged = false;      // the first transmission with a wrong checksum
    bool strays = false;       // only a stray byte every T/2, 12 times
};

// The CM3 image: r0 = 0xE1, r1 = 0x22, pc = 0x08000131, xPSR = 0x01000000,
// in the case asked for.
std::string Image(bool upper) {
    const uint32_t core[16] = {0xE1, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20001000, 0x08000101, 0x08000131};
    std::string image;
    for (uint32_t v : core)
        for (int j = 0; j < 4; ++j) image += HexFixed((v >> (8 * j)) & 0xFF, 2);
    image += std::string(8 * 24 + 8, '0') + "00000001";
    if (upper)
        for (char& c : image) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return image;
}

// Memory holds the low byte of each address.
std::string MemoryReply(const std::string& request) {
    const size_t comma = request.find(',');
    if (comma == std::string::npos) return "E01";
    const uint32_t address = static_cast<uint32_t>(std::strtoul(request.substr(1, comma - 1).c_str(), nullptr, 16));
    const uint32_t length = static_cast<uint32_t>(std::strtoul(request.substr(comma + 1).c_str(), nullptr, 16));
    std::string reply;
    for (uint32_t i = 0; i < length; ++i) reply += HexFixed((address + i) & 0xFF, 2);
    return reply;
}

bool Starts(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

std::string DefaultReply(const std::string& request, const std::string& features) {
    if (Starts(request, "qSupported")) return features;
    if (request == "g") return Image(false);
    if (request[0] == 'm') return MemoryReply(request);
    if (request == "vCont?") return "vCont;c;C;s;S";
    if (Starts(request, "vCont;") || request == "c" || request == "s" || request == "?") return "T05thread:1;";
    if (request == "qC") return "QC1";
    if (Starts(request, "qRcmd,") || request[0] == 'M' || request[0] == 'X' || request[0] == 'Z' ||
        request[0] == 'z' || request[0] == 'H' || request[0] == 'P' || request[0] == 'G')
        return "OK";
    return "";
}

// A scenario: the features it announces and its choice per request (the
// plan arrives filled with the default reply; count is how many requests of
// this text came before).
struct Scenario {
    std::string features = "PacketSize=1000";
    std::function<void(const std::string& request, int count, Plan* plan)> decide;
};

std::map<std::string, Scenario> Scenarios() {
    std::map<std::string, Scenario> all;
    auto memoryReply = [](const char* text) {
        return [text](const std::string& r, int, Plan* p) {
            if (r[0] == 'm') p->reply = text;
        };
    };
    all["textual-error"].decide = memoryReply("E.badaddr");
    all["not-hex"].decide = memoryReply("zz11");
    all["partial"].decide = [](const std::string& r, int, Plan* p) {
        if (r == "m20000000,8") p->reply = "0001";
    };
    all["z0-never"].decide = [](const std::string& r, int count, Plan* p) {
        if (Starts(r, "Z0,") && count == 0) p->answer = false;
    };
    all["z0-late"].decide = [](const std::string& r, int count, Plan* p) {
        // The client gives up after three reply time-outs: this comes two
        // later, when it has surely given up.
        if (Starts(r, "Z0,") && count == 0) {
            p->delayMs = TenthsOfT(50);
            p->late = true;
        }
    };
    all["late-read"].decide = [](const std::string& r, int count, Plan* p) {
        // After the client's three tries and the quiet that its next
        // request waits for: the reply comes once that request is out.
        if (r == "m20000000,4" && count == 0) {
            p->delayMs = TenthsOfT(30) + 400;
            p->late = true;
        }
    };
    all["remove-never"].decide = [](const std::string& r, int count, Plan* p) {
        if (Starts(r, "z0,") && count == 0) p->answer = false;
    };
    all["upper-image"].decide = [](const std::string& r, int, Plan* p) {
        if (r == "g") p->reply = Image(true);
    };
    all["strays-for-ack"].decide = [](const std::string& r, int, Plan* p) {
        if (r[0] == 'm') p->strays = true;
    };
    all["strays-for-reply"].decide = [](const std::string& r, int, Plan* p) {
        if (r[0] == 'm') {
            p->answer = false;
            p->strays = true;
        }
    };
    all["damaged-stop"].decide = [](const std::string& r, int, Plan* p) {
        if (r == "vCont;c") {
            p->delayMs = TenthsOfT(2);
            p->damaged = true;
        }
    };
    all["step-no-ack"].decide = [](const std::string& r, int, Plan* p) {
        if (Starts(r, "vCont;s")) p->ack = false;
    };
    all["stall"].decide = [](const std::string& r, int count, Plan* p) {
        if (r == "g" && count == 0) p->stallMs = TenthsOfT(50);
    };
    all["wrap"].decide = [](const std::string&, int, Plan*) {};
    all["small-packets"].features = "PacketSize=20";
    all["small-packets"].decide = [](const std::string&, int, Plan*) {};
    all["tiny-packets"].features = "PacketSize=8";
    all["tiny-packets"].decide = [](const std::string&, int, Plan*) {};
    // qSupported answered with nothing the client can use.
    all["qsupported-empty"].features = "";
    all["qsupported-empty"].decide = [](const std::string&, int, Plan*) {};
    all["qsupported-unknown"].features = "hello";
    all["qsupported-unknown"].decide = [](const std::string&, int, Plan*) {};
    // The program ends at the first run; afterwards, as gdbserver does,
    // memory and registers are refused.
    auto ends = [](const char* reply) {
        auto ended = std::make_shared<bool>(false);
        return [reply, ended](const std::string& r, int, Plan* p) {
            if (Starts(r, "vCont;c") && !*ended) {
                p->reply = reply;
                *ended = true;
            } else if (*ended && (r[0] == 'm' || r == "g" || Starts(r, "vCont") || r[0] == 'Z' || r[0] == 'z')) {
                p->reply = "E01";
            }
        };
    };
    all["exits"].decide = ends("W07");
    all["killed"].decide = ends("X09;process:5f");
    // Every "M" answered with an empty reply, the data not written ("X" is
    // not known): only a read-back tells.
    all["m-empty"].decide = [](const std::string& r, int, Plan* p) {
        if (r[0] == 'X' || r[0] == 'M') p->reply = "";
    };
    return all;
}

struct Log {
    std::vector<std::string> requests;
    size_t largest = 0;
    int naks = 0;
};

// Reads one request after its '$'; false when the client went away.
bool ReadRequest(RspPeer& peer, std::string* request) {
    request->clear();
    for (int c; (c = peer.ReadByte(15000)) != '#';) {
        if (c < 0) return false;
        request->push_back(static_cast<char>(c));
    }
    return peer.ReadByte(15000) >= 0 && peer.ReadByte(15000) >= 0;
}

void Serve(RspPeer& peer, const Scenario& scenario, Log* log) {
    // One receive per byte would make kilobytes of write requests slower
    // than the client's (scaled-down) time-outs under Wine on a busy machine.
    peer.SetReadAhead(true);
    std::string last;
    std::map<std::string, int> counts;
    for (;;) {
        const int c = peer.ReadByte(15000);
        if (c < 0) return;
        if (c == '-') {
            ++log->naks;
            if (!last.empty()) peer.SendRaw(last);
        }
        if (c != '$') continue;
        std::string request;
        if (!ReadRequest(peer, &request)) return;
        log->requests.push_back(request);
        if (log->requests.size() > 1) log->largest = std::max(log->largest, request.size() + 4);
        if (request == "k") return;
        Plan plan;
        plan.reply = DefaultReply(request, scenario.features);
        scenario.decide(request, counts[request]++, &plan);
        if (plan.strays) {
            if (plan.ack && !plan.answer) peer.SendRaw("+");
            for (int i = 0; i < 12; ++i) {
                peer.SendRaw("x");
                SleepMs(TenthsOfT(5));
            }
            last.clear();
            continue;
        }
        if (plan.ack) peer.SendRaw("+");
        if (!plan.answer) {
            last.clear();
            continue;
        }
        if (plan.delayMs > 0) SleepMs(plan.delayMs);
        last = RspFrame(plan.reply);
        if (plan.damaged) {
            std::string bad = last;
            bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
            peer.SendRaw(bad);
        } else if (plan.stallMs > 0) {
            peer.SendRaw(last.substr(0, last.size() / 2));
            SleepMs(plan.stallMs);
            peer.SendRaw(last.substr(last.size() / 2));
        } else {
            peer.SendRaw(last);
        }
        if (plan.late) {
            std::printf("late reply sent\n");
            std::fflush(stdout);
        }
    }
}

// ---------------------------------------------------------------- imperfect
//
//   qmx_scripted_server imperfect CASE SLOT
//
// A memory server that is slow, or goes wrong once, as real ones do
// (tests/support/imperfect_server.h), at the SLOT-th memory address it is
// asked for (counted from 0). It prints "port N" and "memory HEX" (its 8 KiB at 0x20000000
// before the session) at the start, "after HEX" and "struck 0|1" once the
// client has gone.
struct ImperfectCase {
    imperfect::Style style;
    imperfect::Plan plan;
};

// The cases by name; the slot the fault strikes is the caller's.
std::map<std::string, ImperfectCase> ImperfectCases() {
    using imperfect::Fault;
    std::map<std::string, ImperfectCase> all;
    const int t = g_replyTimeoutMs;
    // A reply just past T, and far past it, each followed by a copy sent
    // unasked (a '-' read only after sending, or a repeat of its own).
    all["late-copy-near"] = {{}, {Fault::kLateCopy, 0, t + t / 10}};
    all["late-copy-far"] = {{}, {Fault::kLateCopy, 0, 3 * t + t / 2}};
    // A damaged reply refused with '-', repeated by a server that answers
    // every '-' with the last packet it sent.
    imperfect::Style repeats;
    repeats.repeatOnNak = true;
    all["nak-repeat"] = {repeats, {Fault::kDamaged, 0, 0}};
    all["dup"] = {{}, {Fault::kDuplicate, 0, 0}};
    // 150 ms a reply.
    imperfect::Style slow;
    slow.replyMs = 150;
    all["slow-nak"] = {slow, {Fault::kNak, 0, 0}};
    all["slow-lost"] = {slow, {Fault::kLoseReply, 0, 0}};
    all["slow-error"] = {slow, {Fault::kError, 0, 0}};
    // '+' for each request as it arrives, the reply 0.9 T later.
    imperfect::Style acks;
    acks.ackOnReceipt = true;
    acks.replyMs = t * 9 / 10;
    all["acks-on-receipt"] = {acks, {}};
    return all;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) text += HexFixed(b, 2);
    return text;
}

int ServeImperfect(const ImperfectCase& c) {
    const std::vector<uint8_t> memory = imperfect::Pattern(8192, 1);
    std::printf("memory %s\n", HexOf(memory).c_str());
    std::vector<uint8_t> after;
    bool struck = false;
    {
        imperfect::Server server(c.style, c.plan, memory);
        std::printf("port %u\n", static_cast<unsigned>(server.port()));
        std::fflush(stdout);
        if (!server.script().Join(60000)) return 1;
        after = server.memory();
        struck = server.struck();
    }
    std::printf("after %s\nstruck %d\n", HexOf(after).c_str(), struck ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* t = std::getenv(kTestReplyTimeoutVariable)) {
        const int ms = std::atoi(t);
        if (ms > 0) g_replyTimeoutMs = ms;
    }
    if (argc == 4 && std::strcmp(argv[1], "imperfect") == 0) {
        const std::map<std::string, ImperfectCase> cases = ImperfectCases();
        if (cases.count(argv[2]) == 0) {
            std::fprintf(stderr, "qmx_scripted_server: no imperfect case '%s'\n", argv[2]);
            return 2;
        }
        ImperfectCase c = cases.at(argv[2]);
        c.plan.nth = static_cast<size_t>(std::strtoul(argv[3], nullptr, 10));
        plat::SocketLibraryStart();
        const int result = ServeImperfect(c);
        plat::SocketLibraryStop();
        return result;
    }
    const std::map<std::string, Scenario> scenarios = Scenarios();
    if (argc != 2 || scenarios.count(argv[1]) == 0) {
        std::fprintf(stderr, "usage: qmx_scripted_server SCENARIO | imperfect CASE SLOT\n");
        return 2;
    }
    const Scenario& scenario = scenarios.at(argv[1]);
    plat::SocketLibraryStart();
    Log log;
    int result = 0;
    {
        RspScriptServer server([&](RspPeer& peer) { Serve(peer, scenario, &log); });
        std::printf("port %u\n", static_cast<unsigned>(server.port()));
        std::fflush(stdout);
        if (!server.Join(60000)) result = 1;
    }
    for (const std::string& request : log.requests) {
        // Binary write data printed as escapes, so that a line stays a line.
        std::string line;
        for (unsigned char c : request) {
            if (c >= 0x20 && c < 0x7f && c != '\\')
                line.push_back(static_cast<char>(c));
            else
                line += "\\x" + HexFixed(c, 2);
        }
        std::printf("request %s\n", line.c_str());
    }
    std::printf("largest %u\nnaks %d\n", static_cast<unsigned>(log.largest), log.naks);
    std::fflush(stdout);
    plat::SocketLibraryStop();
    return result;
}
