// Pipelined block transfers (see pipeline.h).
#include "rsp/pipeline.h"

#include <algorithm>

#include "platform/sync.h"
#include "rsp/packet_channel.h"

namespace {

// Measured against QEMU's gdbstub with 4 KiB packets (64 KiB RAM read and
// write, 256 KiB flash read, windows 1 to 32): natively the reads gain
// little beyond 8 requests in flight and nothing beyond 16, the writes
// nothing beyond 2; under Wine nothing beyond 6 to 12. 12 is at the knee
// of both.
constexpr size_t kMaxWindow = 12;
// Request and reply bytes in flight at most: within the smallest default
// socket buffer (64 KiB on Windows), so that neither end blocks in a send
// while the other one sends too.
constexpr size_t kInFlightBytes = 48 * 1024;
// '$', '#' and the checksum around a request's data.
constexpr size_t kFrameOverhead = 4;
// A cleanly ended transfer of this many requests proves the window.
constexpr size_t kProvingRequests = 3;

uint64_t After(int ms) { return plat::MonotonicMs() + static_cast<uint64_t>(ms); }

enum class Stop {
    kNone,
    kAnswer,   // the server answered, but not as the block needs: not its fault
    kAnomaly,  // '-', a damaged reply, a time-out
};

}  // namespace

void BlockPipeline::Restart() {
    refused_ = false;
    proven_ = false;
    serverSays_ = false;
}

bool BlockPipeline::Open() const { return enabled_ && serverSays_ && !refused_ && channel_.MayPipeline(); }

size_t BlockPipeline::Window(int32_t requestPacketSize) const {
    const size_t frame = static_cast<size_t>(std::max<int32_t>(requestPacketSize, 64));
    const size_t fits = std::max<size_t>(kInFlightBytes / frame, 1);
    return std::min({kMaxWindow, windowCap_, fits});
}

size_t BlockPipeline::Run(const std::vector<std::string>& requests, int32_t requestPacketSize, Check check,
                          void* context) {
    if (!Open() || requests.size() < 2) return 0;
    const size_t window = Window(requestPacketSize);
    if (window < 2) return 0;
    const int32_t serverSize = channel_.ServerPacketSize();
    for (const std::string& request : requests)
        if (serverSize > 0 && request.size() + kFrameOverhead > static_cast<size_t>(serverSize))
            return 0;  // the one-at-a-time path refuses it, with its message
    if (!channel_.PrepareRequest()) return 0;
    struct ManyReplies {
        PacketChannel& channel;
        explicit ManyReplies(PacketChannel& c) : channel(c) { channel.ExpectManyReplies(true); }
        ~ManyReplies() { channel.ExpectManyReplies(false); }
    } manyReplies(channel_);

    const size_t n = requests.size();
    std::vector<uint32_t> ids(n, 0);
    size_t sent = 0;
    size_t answered = 0;
    // The first request whose reply came after a '+' for a later one: from
    // there on, replies count once every request has been answered. Without
    // acknowledgements nothing shows where a reply went missing: every
    // reply counts only then.
    size_t firstAmbiguous = channel_.NoAckMode() ? 0 : n;
    auto openWindow = [&] {
        const size_t limit = proven_ ? window : std::min(window, answered + 1);
        for (; sent < n && sent - answered < limit; ++sent) {
            ids[sent] = channel_.NewRequest();
            channel_.HoldTransmission(ids[sent], PacketChannel::Frame(requests[sent].data(),
                                                                      static_cast<int>(requests[sent].size())));
        }
    };
    auto indexOf = [&](uint32_t request) {
        return static_cast<size_t>(std::find(ids.begin(), ids.begin() + sent, request) - ids.begin());
    };
    openWindow();

    Stop stop = Stop::kNone;
    size_t stoppedAt = n;
    bool timedOut = false;
    bool lostStep = false;
    const int wait = channel_.ReplyWaitMs();
    uint64_t deadline = After(wait);
    while (answered < n && stop == Stop::kNone) {
        const PacketChannel::Event event = channel_.NextEvent(deadline);
        switch (event.kind) {
        case PacketChannel::Event::kAcked:
            if (event.aheadOfReply && firstAmbiguous == n) firstAmbiguous = answered;
            deadline = After(wait);
            break;
        case PacketChannel::Event::kReply: {
            const size_t index = indexOf(event.request);
            if (index != answered || !check(context, index, channel_.ExchangeOf(event))) {
                stop = index == answered ? Stop::kAnswer : Stop::kAnomaly;
                stoppedAt = std::min(index, answered);
                break;
            }
            ++answered;
            deadline = After(wait);
            openWindow();
            break;
        }
        case PacketChannel::Event::kRefused:
            // A server that takes requests in flight for garbage refuses
            // its bytes, not its requests (mGBA's stub sends a '-' per
            // byte): the count of '-' says nothing of what it will still
            // answer, so what follows is fenced instead of counted.
            lostStep = true;
            stop = Stop::kAnomaly;
            stoppedAt = std::min(indexOf(event.request), answered);
            break;
        case PacketChannel::Event::kDamaged:
            stop = Stop::kAnomaly;
            stoppedAt = std::min(indexOf(event.request), answered);
            break;
        case PacketChannel::Event::kTimeout:
        case PacketChannel::Event::kLost:
            stop = Stop::kAnomaly;
            stoppedAt = answered;
            timedOut = true;
            break;
        case PacketChannel::Event::kStale:
            // A frame or '+' that answers nothing in flight: the server does
            // not follow its requests as they were sent (a stub that takes
            // the next request's bytes for garbage, and repeats its reply for
            // each of them, has lost that request). Nothing after this point
            // can be matched with confidence.
            stop = Stop::kAnomaly;
            stoppedAt = answered;
            lostStep = true;
            break;
        default:
            break;  // console output before a reply
        }
    }
    channel_.ClearPacket();
    if (stop == Stop::kNone) {
        for (size_t i = 0; i < sent; ++i) channel_.GiveUp(ids[i]);
        if (answered >= kProvingRequests) proven_ = true;
        return answered;
    }
    if (stop == Stop::kAnomaly) refused_ = true;
    // The replies still in flight are awaited and dropped, each within the
    // reply wait: a server slower than the quiet of a moment is still
    // answering them. After a wait that has run out already nothing is
    // coming: the next request is fenced instead.
    for (size_t i = 0; i < sent; ++i) channel_.GiveUp(ids[i]);
    const bool closed = !timedOut && !lostStep &&
                        channel_.AwaitOwed(After(static_cast<int>(sent - std::min(sent, stoppedAt) + 1) * wait));
    if (!closed) channel_.MarkOutOfStep();
    // Books that do not close mean a reply went missing: the replies after
    // the first ambiguous point may belong to other requests than the ones
    // they were taken for.
    size_t done = std::min(stoppedAt, answered);
    if (!closed) done = std::min(done, firstAmbiguous);
    return done;
}
