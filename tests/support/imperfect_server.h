// A scripted memory server that behaves as real slow or imperfect GDB
// servers do: it takes its requests in order (a single-threaded stub), or
// acknowledges them as they arrive and answers later (a multi-threaded
// one); it may need a while per reply (a probe on a slow clock); and it
// goes wrong once, at the n-th memory address it is asked for: a '-' for
// the request, a reply lost, an error reply, a short read, a damaged
// reply, a duplicated reply, or a reply that comes late (and perhaps once
// more). A '-' is answered with the last packet sent, as single-threaded
// stubs do, whether or not that was the one refused. It answers "?" with a stop reply, and offers no-acknowledgement
// mode when asked to.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rsp/encoding.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/rsp_peer.h"

namespace imperfect {

constexpr uint32_t kBase = 0x20000000;

enum class Fault {
    kNone,
    kNak,        // '-' instead of '+': the request is dropped
    kLoseReply,  // '+', and the reply never comes
    kError,      // "E14", every time for the address
    kShort,      // a read gets half of what it asked for, every time
    kDamaged,    // the reply with a wrong checksum, once
    kDuplicate,  // the reply twice
    kLate,       // the reply after lateMs (again after a '-', as any reply)
    kLateCopy,   // the reply after lateMs, and then once more unasked
};

struct Style {
    bool ackOnReceipt = false;  // '+' for each request as soon as it is read
    int replyMs = 0;            // time taken to answer each request
    int jitterMs = 0;           // and up to this much more, drawn anew for each
    uint32_t seed = 1;          // of the draws
    bool repeatOnNak = false;   // every '-' is answered with the last packet sent
    bool offerNoAck = false;    // "QStartNoAckMode+" in the qSupported reply
    bool acceptX = false;       // binary writes
    int packetSize = 0x100;
};

struct Plan {
    Fault fault = Fault::kNone;
    size_t nth = 0;   // the memory address the fault strikes, counted from 0
    int lateMs = 0;
};

inline std::vector<uint8_t> Pattern(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

class Server {
public:
    Server(Style style, Plan plan, std::vector<uint8_t> memory)
        : style_(style), plan_(plan), memory_(std::move(memory)),
          script_([this](RspPeer& peer) { Serve(peer); }) {}
    ~Server() { script_.Join(); }

    uint16_t port() const { return script_.port(); }
    RspScriptServer& script() { return script_; }
    std::vector<uint8_t> memory() {
        std::lock_guard<std::mutex> lock(lock_);
        return memory_;
    }
    // Whether the fault has struck yet.
    bool struck() const { return struck_; }
    // Memory requests answered, repeats included.
    size_t requests() const { return requests_; }

private:
    struct Pending {
        std::string request;
        bool acked;  // its '+' (or '-') has gone out
    };

    void Serve(RspPeer& peer) {
        peer.SetReadAhead(true);
        std::deque<Pending> queue;
        for (;;) {
            // Everything at hand is read before the first request waiting
            // is answered, as an input buffer holds it.
            const int c = peer.ReadByte(queue.empty() ? 3000 : 0);
            if (c >= 0) {
                if (!Take(peer, c, &queue)) return;
                continue;
            }
            if (queue.empty()) return;
            Pending next = queue.front();
            queue.pop_front();
            if (!Answer(peer, next)) return;
        }
    }

    // One byte of input; false when the client is gone.
    bool Take(RspPeer& peer, int c, std::deque<Pending>* queue) {
        if (c == '-' && !last_.empty() && (style_.repeatOnNak || !lastAcked_)) {
            peer.SendRaw(last_);
            return true;
        }
        if (c == '+') lastAcked_ = true;
        if (c != '$') return true;
        std::string request;
        int d;
        while ((d = peer.ReadByte(3000)) != '#') {
            if (d < 0) return false;
            request.push_back(static_cast<char>(d));
        }
        if (peer.ReadByte(3000) < 0 || peer.ReadByte(3000) < 0) return false;
        Pending pending{request, false};
        if (style_.ackOnReceipt && !noAck_) {
            pending.acked = true;
            if (StrikesNak(peer, request)) return true;  // the '-' went out: dropped
            peer.SendRaw("+");
        }
        queue->push_back(pending);
        return true;
    }

    bool StrikesNak(RspPeer& peer, const std::string& request) {
        if (plan_.fault != Fault::kNak || struck_ || !Hits(request)) return false;
        struck_ = true;
        peer.SendRaw("-");
        return true;
    }

    // True when the request is a memory request for the fault's address.
    bool Hits(const std::string& request) {
        if (request.empty() || (request[0] != 'm' && request[0] != 'M' && request[0] != 'X')) return false;
        const uint32_t address = static_cast<uint32_t>(std::strtoul(request.c_str() + 1, nullptr, 16));
        if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end())
            addresses_.push_back(address);
        return addresses_.size() > plan_.nth && addresses_[plan_.nth] == address;
    }

    bool Answer(RspPeer& peer, Pending& pending) {
        const std::string& request = pending.request;
        if (request == "k") {
            // Acknowledged as servers do before they end the session.
            if (!pending.acked && !noAck_) peer.SendRaw("+");
            return false;
        }
        if (!pending.acked && !noAck_) {
            if (StrikesNak(peer, request)) return true;
            peer.SendRaw("+");
        }
        if ((style_.replyMs > 0 || style_.jitterMs > 0) && (request[0] == 'm' || request[0] == 'M' || request[0] == 'X'))
            std::this_thread::sleep_for(std::chrono::milliseconds(style_.replyMs + Jitter()));
        std::string reply = Reply(request);
        const bool hit = Hits(request);
        if (hit && (plan_.fault == Fault::kError || plan_.fault == Fault::kShort)) struck_ = true;
        if (hit && !struck_) {
            switch (plan_.fault) {
            case Fault::kLoseReply:
                struck_ = true;
                return true;
            case Fault::kDamaged:
                struck_ = true;
                last_ = RspFrame(reply);
                lastAcked_ = false;
                peer.SendRaw("$" + reply + "#00");
                return true;
            case Fault::kDuplicate:
                struck_ = true;
                Send(peer, reply);
                peer.SendRaw(RspFrame(reply));
                return true;
            case Fault::kLate:
            case Fault::kLateCopy:
                struck_ = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(plan_.lateMs));
                Send(peer, reply);
                if (plan_.fault == Fault::kLateCopy) peer.SendRaw(RspFrame(reply));
                return true;
            default:
                break;
            }
        }
        if (request == "QStartNoAckMode" && style_.offerNoAck) {
            Send(peer, "OK");
            noAck_ = true;
            return true;
        }
        Send(peer, reply);
        return true;
    }

    int Jitter() {
        if (style_.jitterMs <= 0) return 0;
        draw_ = draw_ * 1664525u + 1013904223u;
        return static_cast<int>((draw_ >> 8) % static_cast<uint32_t>(style_.jitterMs + 1));
    }

    void Send(RspPeer& peer, const std::string& reply) {
        last_ = RspFrame(reply);
        lastAcked_ = noAck_;
        peer.SendRaw(last_);
    }

    std::string Reply(const std::string& request) {
        if (request.rfind("qSupported", 0) == 0)
            return "PacketSize=" + HexNumber(static_cast<uint32_t>(style_.packetSize)) +
                   (style_.offerNoAck ? ";QStartNoAckMode+" : "");
        if (request == "?") return "S05";
        if (request == "QStartNoAckMode") return "";
        const char kind = request[0];
        if (kind != 'm' && kind != 'M' && !(kind == 'X' && style_.acceptX)) return "";
        ++requests_;
        char* end = nullptr;
        const uint32_t address = static_cast<uint32_t>(std::strtoul(request.c_str() + 1, &end, 16));
        const size_t count = std::strtoul(end + 1, &end, 16);
        std::lock_guard<std::mutex> lock(lock_);
        const size_t offset = address - kBase;
        if (address < kBase || offset + count > memory_.size()) return "E01";
        const bool hit = addresses_.size() > plan_.nth && addresses_[plan_.nth] == address;
        if (hit && plan_.fault == Fault::kError) return "E14";
        if (kind == 'M') {
            DecodeHexBytes(end + 1, memory_.data() + offset, count);
            return "OK";
        }
        if (kind == 'X') {
            // The data after ':' with its escapes undone.
            size_t at = request.find(':') + 1;
            for (size_t i = 0; i < count && at < request.size(); ++i) {
                char b = request[at++];
                if (b == '}' && at < request.size()) b = static_cast<char>(request[at++] ^ 0x20);
                memory_[offset + i] = static_cast<uint8_t>(b);
            }
            return "OK";
        }
        std::string reply;
        const size_t given = hit && plan_.fault == Fault::kShort ? count / 2 : count;
        for (size_t i = 0; i < given; ++i) reply += HexFixed(memory_[offset + i], 2);
        return reply;
    }

    const Style style_;
    const Plan plan_;
    std::mutex lock_;
    std::vector<uint8_t> memory_;
    std::vector<uint32_t> addresses_;
    std::atomic<bool> struck_{false};
    std::atomic<size_t> requests_{0};
    std::string last_;
    bool lastAcked_ = true;
    bool noAck_ = false;
    uint32_t draw_ = style_.seed;
    RspScriptServer script_;
};

}  // namespace imperfect
