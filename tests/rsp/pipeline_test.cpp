// Pipelined block transfers against a scripted memory server that takes its
// input in order, as QEMU's gdbstub does, and goes wrong at one chunk: a '-'
// in the middle of the window, an error reply, a short reply. (Lost, late,
// duplicated and damaged replies, slow servers and servers that acknowledge
// ahead of their replies: stale_reply_test.cpp.)
// Whatever happens, the pipelined transfer must end exactly as the
// one-at-a-time transfer against the same server: the same result, the same
// bytes in the buffer and in the target, the same messages, and a link in
// step for the next request. (A write refused in the middle is the one
// difference: the chunks after it that were in flight are written too.)
// Each case runs on the connection's first transfer, while the window still
// opens gradually, and after a clean read has shown that the server keeps up
// and answers without waiting for acknowledgements, when the window is
// opened whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rsp/encoding.h"
#include "rsp/gdb_protocol.h"
#include "tests/rsp/ordered_server.h"
#include "tests/support/protocol_seam.h"
#include "tests/support/listwin.h"

namespace {

constexpr uint32_t kBase = 0x20000000;
// The reply time-out of these cases.
constexpr int kT = 100;
constexpr size_t kSize = 16 * 1024;
// The small read after the transfer, which shows that the link is in step.
const char kCheckRequest[] = "m20000100,10";
// 0x400 bytes per packet: 512 bytes per read, 32 requests for the block
// (and 34 "M" requests for a write).
const char kFeatures[] = "PacketSize=400";

enum class Fault {
    kNone,
    kRefuseOnce,     // the first request for the address is answered '-'
    kErrorAlways,    // "E14" every time
    kShortAlways,    // a read gets half of what it asked for
};

struct Plan {
    Fault fault = Fault::kNone;
    // The request that meets the fault: the one for the n-th distinct
    // address the server is asked for (from 0), the same chunk on both
    // paths.
    size_t nth = 0;
};

std::vector<uint8_t> Pattern(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

enum class Item { kRequest, kRefusal, kNothing };

// The next thing the client sent: a request, a '-', or nothing in time.
// Its acknowledgements are counted and skipped.
Item NextItem(RspPeer& peer, int timeoutMs, std::string* request, size_t* acks) {
    for (;;) {
        const int c = peer.ReadByte(timeoutMs);
        if (c < 0) return Item::kNothing;
        if (c == '-') return Item::kRefusal;
        if (c == '+') ++*acks;
        if (c != '$') continue;
        request->clear();
        int d;
        while ((d = peer.ReadByte(3000)) != '#') {
            if (d < 0) return Item::kNothing;
            request->push_back(static_cast<char>(d));
        }
        if (peer.ReadByte(3000) < 0 || peer.ReadByte(3000) < 0) return Item::kNothing;
        return Item::kRequest;
    }
}

class MemoryServer {
public:
    MemoryServer(std::vector<uint8_t> memory, Plan plan) : memory_(std::move(memory)), plan_(plan) {}

    void Serve(RspPeer& peer) {
        peer.SetReadAhead(true);
        if (!ServeOpen(peer, kFeatures)) return;
        std::deque<std::string> queued;
        for (;;) {
            // Requests already sent are read before the first of them is
            // answered, as an input buffer holds them: how many there were
            // shows the window.
            std::string request;
            const Item item = NextItem(peer, queued.empty() ? 3000 : 0, &request, &acks_);
            if (item == Item::kRequest) {
                // Before a request of a new operation every reply sent so
                // far has been acknowledged: none is held past the end of
                // the operation that received it.
                if (request == kCheckRequest) unacknowledged_ = frames_ - acks_;
                queued.push_back(request);
                deepest_ = std::max(deepest_.load(), queued.size());
                continue;
            }
            if (item == Item::kRefusal) {
                if (!last_.empty()) {
                    peer.SendRaw(last_);
                    ++frames_;
                }
                continue;
            }
            if (queued.empty()) return;
            if (!armed_) {
                // The warm-up: every request at hand answered in one send,
                // so that the client finds a reply behind the one it takes.
                bool more = true;
                batching_ = true;
                while (more && !queued.empty()) {
                    more = Answer(peer, queued.front());
                    queued.pop_front();
                }
                batching_ = false;
                peer.SendRaw(batch_);
                batch_.clear();
                if (!more) return;
                continue;
            }
            const std::string next = queued.front();
            queued.pop_front();
            if (!Answer(peer, next)) return;
        }
    }

    // Faults strike only while armed (a warm-up transfer goes clean).
    void Arm(bool armed) { armed_ = armed; }
    size_t deepest() const { return deepest_; }
    size_t unacknowledged() const { return unacknowledged_; }
    uint32_t faultAt() const { return faultAt_; }
    const std::vector<uint8_t>& memory() const { return memory_; }

private:
    bool Answer(RspPeer& peer, const std::string& request) {
        if (request == "k") return false;
        if (request == "?") return Send(peer, "S05");
        const char kind = request.empty() ? '\0' : request[0];
        if (kind != 'm' && kind != 'M') return Send(peer, "");  // "X" is not handled
        char* end = nullptr;
        const uint32_t address = static_cast<uint32_t>(std::strtoul(request.c_str() + 1, &end, 16));
        const size_t count = std::strtoul(end + 1, &end, 16);
        if (!armed_) return Send(peer, Reply(kind, address, count, end + 1, false));
        if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end()) {
            addresses_.push_back(address);
            if (addresses_.size() == plan_.nth + 1) faultAt_ = address;
        }
        const bool hit = addresses_.size() > plan_.nth && address == faultAt_;
        if (hit && !spent_ && plan_.fault == Fault::kRefuseOnce) {
            spent_ = true;
            peer.SendRaw("-");
            return true;
        }
        if (hit && plan_.fault == Fault::kErrorAlways) return Send(peer, "E14");
        const std::string reply = Reply(kind, address, count, end + 1, hit && plan_.fault == Fault::kShortAlways);
        return Send(peer, reply);
    }

    // The reply to a read or write of count bytes (a read of half of them
    // when short), done on the memory.
    std::string Reply(char kind, uint32_t address, size_t count, const char* data, bool shortRead) {
        const size_t offset = address - kBase;
        if (address < kBase || offset + count > memory_.size()) return "E01";
        if (kind == 'M') {
            DecodeHexBytes(data, memory_.data() + offset, count);
            return "OK";
        }
        std::string reply;
        const size_t given = shortRead ? count / 2 : count;
        for (size_t i = 0; i < given; ++i) reply += HexFixed(memory_[offset + i], 2);
        return reply;
    }

    bool Send(RspPeer& peer, const std::string& reply) {
        last_ = RspFrame(reply);
        if (batching_)
            batch_ += "+" + last_;
        else
            peer.SendRaw("+" + last_);
        ++frames_;
        return true;
    }

    std::vector<uint8_t> memory_;
    Plan plan_;
    bool spent_ = false;
    std::vector<uint32_t> addresses_;
    uint32_t faultAt_ = 0;
    std::string last_;
    std::atomic<size_t> deepest_{0};
    std::atomic<bool> armed_{true};
    bool batching_ = false;
    std::string batch_;
    size_t frames_ = 0;  // reply frames sent, repeats included
    size_t acks_ = 0;    // '+' received
    std::atomic<size_t> unacknowledged_{SIZE_MAX};
};

struct Outcome {
    bool warm = false;  // the transfer pipelined as on a server known to keep up
    size_t unacknowledged = SIZE_MAX;  // replies not acknowledged when the later read came
    int result = -1;
    std::vector<uint8_t> buffer;  // the block read, or the target after the write
    std::vector<std::string> messages;
    int after = -1;  // a later small read
    std::vector<uint8_t> afterBytes;
    size_t deepest = 0;
    uint32_t faultAt = 0;
};

// Reads (or writes) the block through a fresh server, then reads 16 bytes
// to see that the link is in step. Warm: a clean read of the block comes
// first, on the same connection.
Outcome Transfer(bool write, bool pipelined, Plan plan, bool warm) {
    Outcome outcome;
    auto server = std::make_shared<MemoryServer>(Pattern(kSize, 1), plan);
    RspScriptServer scripted([server](RspPeer& peer) { server->Serve(peer); });
    ListWinCapture listWin;
    {
        ProtocolClient client(scripted.port(), true, kT);
        if (!client.connected() || client.openResult() != 0) return outcome;
        client->Pipeline().SetEnabled(pipelined);
        if (warm) {
            server->Arm(false);
            std::vector<uint8_t> warmUp(kSize, 0);
            if (ReadBlock(client, kBase, &warmUp) != 0) return outcome;
            outcome.warm = ProtocolTestSeam::PipelineProven(client.protocol());
            server->Arm(true);
            listWin.Clear();
        }
        std::vector<uint8_t> buffer = write ? Pattern(kSize, 2) : std::vector<uint8_t>(kSize, 0xEE);
        outcome.result = write ? WriteBlock(client, kBase, &buffer) : ReadBlock(client, kBase, &buffer);
        if (!write) outcome.buffer = buffer;
        outcome.afterBytes.assign(16, 0);
        outcome.after = ReadBlock(client, kBase + 0x100, &outcome.afterBytes);
        Finish(client, scripted);
    }
    if (write) outcome.buffer = server->memory();
    outcome.messages = listWin.Messages();
    outcome.deepest = server->deepest();
    outcome.faultAt = server->faultAt();
    outcome.unacknowledged = server->unacknowledged();
    return outcome;
}

const char* FaultName(Fault fault) {
    switch (fault) {
    case Fault::kNone: return "none";
    case Fault::kRefuseOnce: return "'-' in mid-window";
    case Fault::kErrorAlways: return "error reply";
    case Fault::kShortAlways: return "short reply";
    }
    return "?";
}

void ExpectSameEnd(bool write, Fault fault, bool warm) {
    SCOPED_TRACE(std::string(write ? "write, " : "read, ") + FaultName(fault) + (warm ? ", warm" : ", first"));
    const Plan plan{fault, 5};
    const Outcome single = Transfer(write, false, plan, warm);
    const Outcome pipelined = Transfer(write, true, plan, warm);
    if (warm) {
        EXPECT_TRUE(pipelined.warm);
    }
    EXPECT_EQ(0u, pipelined.unacknowledged);
    EXPECT_EQ(1u, single.deepest);
    EXPECT_EQ(single.result, pipelined.result);
    EXPECT_EQ(single.faultAt, pipelined.faultAt);
    if (fault != Fault::kNone) {
        EXPECT_NE(0u, single.faultAt);  // the fault was met
    }
    if (write && fault == Fault::kErrorAlways) {
        // The chunks after the refused one that were in flight already have
        // been written too: the target holds the old or the new bytes there,
        // and exactly what the one-at-a-time path left before it.
        ASSERT_EQ(kSize, pipelined.buffer.size());
        const size_t failed = single.faultAt - kBase;
        const std::vector<uint8_t> before = Pattern(kSize, 1), written = Pattern(kSize, 2);
        EXPECT_TRUE(std::equal(single.buffer.begin(), single.buffer.begin() + failed, pipelined.buffer.begin()));
        size_t strays = 0;
        for (size_t i = failed; i < kSize; ++i)
            if (pipelined.buffer[i] != before[i] && pipelined.buffer[i] != written[i]) ++strays;
        EXPECT_EQ(0u, strays);
    } else {
        EXPECT_TRUE(single.buffer == pipelined.buffer);
    }
    EXPECT_EQ(single.messages, pipelined.messages);
    EXPECT_EQ(0, pipelined.after);
    EXPECT_TRUE(single.afterBytes == pipelined.afterBytes);
    if (fault == Fault::kNone || fault == Fault::kErrorAlways || fault == Fault::kShortAlways)
        EXPECT_GT(pipelined.deepest, 2u);  // the server's answers do not stop later pipelines
    else
        EXPECT_GT(pipelined.deepest, 1u);
}

}  // namespace

// A server that, like QEMU's user-mode stub, waits for the '+' after each
// reply and takes every other byte that comes first (the start of the next
// request in flight) as a reason to send the reply again: thousands of
// repeats for one write request.
void ServeRepeatingUntilAcknowledged(RspPeer& peer, std::vector<uint8_t>* memory) {
    peer.SetReadAhead(true);
    if (!ServeOpen(peer, kFeatures)) return;
    std::string request;
    while (peer.ReadPacket(&request, true, 3000)) {
        std::string reply = "OK";
        char* end = nullptr;
        const uint32_t address = static_cast<uint32_t>(std::strtoul(request.c_str() + 1, &end, 16));
        const size_t count = *end == ',' ? std::strtoul(end + 1, &end, 16) : 0;
        const size_t offset = address - kBase;
        if (request == "k") return;
        if (request == "?") {
            reply = "S05";
        } else if ((request[0] != 'm' && request[0] != 'M') || address < kBase || offset + count > memory->size()) {
            reply = request[0] == 'X' ? "" : "E01";
        } else if (request[0] == 'M') {
            DecodeHexBytes(end + 1, memory->data() + offset, count);
        } else {
            reply.clear();
            for (size_t i = 0; i < count; ++i) reply += HexFixed((*memory)[offset + i], 2);
        }
        const std::string frame = RspFrame(reply);
        peer.SendRaw(frame);
        // The repeats for the bytes already here go out in one send (the
        // same stream as one send each, at a pace a test can keep).
        std::string repeats;
        int c;
        for (;;) {
            c = peer.ReadByte(0);
            if (c < 0) {
                if (!repeats.empty()) peer.SendRaw(repeats);
                repeats.clear();
                c = peer.ReadByte(3000);
            }
            if (c < 0 || c == '+') break;
            repeats += frame;
        }
        if (!repeats.empty()) peer.SendRaw(repeats);
        if (c < 0) return;
    }
}

TEST(Pipeline, ServerThatRepeatsItsReplyUntilAcknowledgedLeavesTheLinkInStep) {
    auto memory = std::make_shared<std::vector<uint8_t>>(Pattern(kSize, 1));
    RspScriptServer scripted([memory](RspPeer& peer) { ServeRepeatingUntilAcknowledged(peer, memory.get()); });
    ProtocolClient client(scripted.port(), true, kT);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(0, client.openResult());
    client->Pipeline().SetEnabled(true);
    std::vector<uint8_t> written = Pattern(kSize, 2);
    EXPECT_EQ(0, WriteBlock(client, kBase, &written));
    std::vector<uint8_t> read(kSize, 0xEE);
    EXPECT_EQ(0, ReadBlock(client, kBase, &read));
    EXPECT_TRUE(read == Pattern(kSize, 2));
    std::vector<uint8_t> small(16, 0xEE);
    EXPECT_EQ(0, ReadBlock(client, kBase + 0x100, &small));
    EXPECT_TRUE(std::equal(small.begin(), small.end(), written.begin() + 0x100));
    Finish(client, scripted);
}

TEST(Pipeline, ReadEndsAsTheOneAtATimePathWhateverTheServerDoes) {
    for (bool warm : {false, true})
        for (Fault fault : {Fault::kNone, Fault::kRefuseOnce, Fault::kErrorAlways, Fault::kShortAlways})
            ExpectSameEnd(false, fault, warm);
}

TEST(Pipeline, WriteEndsAsTheOneAtATimePathWhateverTheServerDoes) {
    for (bool warm : {false, true})
        for (Fault fault : {Fault::kNone, Fault::kRefuseOnce, Fault::kErrorAlways})
            ExpectSameEnd(true, fault, warm);
}
