// A scripted GDB server with a block of target memory behind it, for memory
// and breakpoint cases that need a whole exchange of many requests. It
// answers "m", "M", "X", "Z0" and "z0", records every request, and holds
// strictly to the packet size it announces: a frame longer than that, or an
// "m" whose reply would not fit in it, is answered with an error, as a
// server with a fixed buffer does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rsp/encoding.h"
#include "tests/support/protocol_fixture.h"
#include "tests/support/rsp_peer.h"

namespace memsim {

struct Options {
    bool binary = true;           // answers "X"
    bool softwareBreakpoints = false;  // answers "Z0"/"z0"
    int32_t announcedPacketSize = 0;   // 0: no "PacketSize" in qSupported
    // Answers "M" with an empty reply (some servers do, written or not);
    // writesKept says whether it wrote the data first.
    bool emptyWriteReplies = false;
    bool writesKept = true;
};

class TargetMemoryServer {
public:
    TargetMemoryServer(Options options, uint32_t base, size_t size)
        : state_(std::make_shared<State>()),
          server_([state = state_, options, base](RspPeer& peer) { Serve(*state, options, base, peer); }) {
        state_->memory.resize(size);
        for (size_t i = 0; i < size; ++i) state_->memory[i] = static_cast<uint8_t>(i * 7 + 3);
    }

    uint16_t port() const { return server_.port(); }
    RspScriptServer& server() { return server_; }

    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->requests;
    }
    std::vector<uint8_t> Memory() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->memory;
    }
    void SetMemory(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->memory = bytes;
    }
    // Frame length ('$' to the checksum) of the largest request.
    size_t LargestFrame() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->largestFrame;
    }
    // Requests refused for their size.
    int Oversized() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->oversized;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<uint8_t> memory;
        std::vector<std::string> requests;
        size_t largestFrame = 0;
        int oversized = 0;
    };

    static bool ParseAddressAndLength(const std::string& text, uint32_t* address, uint32_t* length, size_t* end) {
        const size_t comma = text.find(',');
        if (comma == std::string::npos || comma < 2) return false;
        *address = static_cast<uint32_t>(std::strtoul(text.substr(1, comma - 1).c_str(), nullptr, 16));
        size_t stop = text.find_first_of(":", comma + 1);
        if (stop == std::string::npos) stop = text.size();
        *length = static_cast<uint32_t>(std::strtoul(text.substr(comma + 1, stop - comma - 1).c_str(), nullptr, 16));
        *end = stop;
        return true;
    }

    static std::string Unescape(const std::string& data) {
        std::string out;
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '}' && i + 1 < data.size())
                out.push_back(static_cast<char>(data[++i] ^ 0x20));
            else
                out.push_back(data[i]);
        }
        return out;
    }

    static std::string Answer(State& state, const Options& options, uint32_t base, const std::string& request) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.requests.push_back(request);
        const size_t frame = request.size() + 4;
        state.largestFrame = std::max(state.largestFrame, frame);
        const int32_t limit = options.announcedPacketSize;
        if (limit > 0 && frame > static_cast<size_t>(limit)) {
            ++state.oversized;
            return "E01";
        }
        if (request.empty()) return "";
        const char kind = request[0];
        uint32_t address = 0, length = 0;
        size_t end = 0;
        auto inRange = [&](uint32_t a, uint32_t n) {
            return a >= base && static_cast<uint64_t>(a - base) + n <= state.memory.size();
        };
        if (kind == 'm' && ParseAddressAndLength(request, &address, &length, &end)) {
            if (limit > 0 && 2 * length > static_cast<uint32_t>(limit)) {
                ++state.oversized;
                return "E22";
            }
            if (!inRange(address, length)) return "E14";
            return HexBytes(state.memory.data() + (address - base), length);
        }
        if ((kind == 'M' || kind == 'X') && ParseAddressAndLength(request, &address, &length, &end)) {
            if (kind == 'X' && !options.binary) return "";
            if (end >= request.size()) return "E02";
            const std::string payload = request.substr(end + 1);
            std::vector<uint8_t> bytes;
            if (kind == 'M') {
                bytes.resize(payload.size() / 2);
                bytes.resize(DecodeHexBytes(payload.c_str(), bytes.data(), bytes.size()));
            } else {
                const std::string raw = Unescape(payload);
                bytes.assign(raw.begin(), raw.end());
            }
            if (bytes.size() != length) return "E03";
            if (!inRange(address, length)) return "E14";
            if (options.writesKept) std::copy(bytes.begin(), bytes.end(), state.memory.begin() + (address - base));
            return kind == 'M' && options.emptyWriteReplies ? "" : "OK";
        }
        if (request.compare(0, 3, "Z0,") == 0 || request.compare(0, 3, "z0,") == 0)
            return options.softwareBreakpoints ? "OK" : "";
        return "";
    }

    static void Serve(State& state, const Options& options, uint32_t base, RspPeer& peer) {
        // Kilobytes of write requests, a receive per byte, would make this
        // server slower than its client under Wine on a busy machine.
        peer.SetReadAhead(true);
        const std::string features = options.announcedPacketSize > 0
                                         ? "PacketSize=" + HexNumber(static_cast<uint32_t>(options.announcedPacketSize))
                                         : "swbreak+";
        if (!ServeOpen(peer, features)) return;
        // The acknowledgement and the reply go out in one write: two small
        // writes in a row would wait for the client's delayed ACK.
        std::string request;
        while (peer.ReadPacket(&request, false, 10000)) {
            peer.SendRaw("+" + RspFrame(Answer(state, options, base, request)));
            if (!peer.ExpectAck()) return;
        }
    }

    std::shared_ptr<State> state_;
    RspScriptServer server_;
};

}  // namespace memsim
