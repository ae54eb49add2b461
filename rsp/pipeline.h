// BlockPipeline: the requests of one memory block sent with a bounded window
// of them in flight, so that a block costs about one round trip per window
// instead of one per request.
//
// Replies are matched to requests by the packet channel's accounting (every
// transmission is owed one '+' and then one reply, in order). A server that
// acknowledges requests as they arrive, ahead of its replies, is followed
// exactly; but a '+' that comes while an earlier request still owes its
// reply is also what a lost reply looks like, so the replies after that
// point count only once the transfer closes: every request answered. At
// the first reply the caller's check refuses (an error, data of another
// length), a '-', a damaged reply or a time-out the pipeline stops: the
// replies still in flight are awaited (each within T) and dropped, and the
// caller goes on one request at a time from the first request not known to
// be done, on the ordinary exchange, so that data, result and messages are
// those of a transfer that never pipelined.
//
// Sends: acknowledgements and the requests that refill the window are held
// and go out together before the next wait, so that the replies already at
// hand are all taken before one send answers them and refills the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rsp/exchange.h"

class PacketChannel;

class BlockPipeline {
public:
    explicit BlockPipeline(PacketChannel& channel) : channel_(channel) {}

    // A new connection: nothing learnt yet.
    void Restart();
    // Whether block transfers of several requests keep a window of them in
    // flight on a link that allows it (off until the session turns it on).
    void SetEnabled(bool on) { enabled_ = on; }
    bool Enabled() const { return enabled_; }
    // Whether the server announced the packet size it takes in: one that
    // did not is sent one request at a time.
    void SetServerSaysWhatItTakes(bool says) { serverSays_ = says; }
    // At most this many requests in flight (fewer when their bytes would
    // not fit the socket buffers); for measurements and tests.
    void SetWindowCap(size_t requests) { windowCap_ = requests; }
    // True when the next block transfer would pipeline: turned on, the link
    // allows it and the server has not shown it cannot keep up.
    bool Open() const;
    // A transfer with several requests in flight has gone through cleanly.
    bool Proven() const { return proven_; }

    // Checks the reply to requests[index] and takes its data; false stops
    // the pipeline at that request.
    using Check = bool (*)(void* context, size_t index, const ExchangeOutcome& outcome);
    // Sends the requests with the window in flight and returns how many
    // leading requests are known to be answered and to have passed the
    // check; the caller finishes from there. 0 when the pipeline is not
    // open or there is only one request. Prints nothing.
    size_t Run(const std::vector<std::string>& requests, int32_t requestPacketSize, Check check, void* context);

private:
    size_t Window(int32_t requestPacketSize) const;

    PacketChannel& channel_;
    bool enabled_ = false;
    bool serverSays_ = false;
    size_t windowCap_ = SIZE_MAX;
    // Set by a transfer that went wrong for another reason than the server's
    // answer (a '-', a time-out, a damaged reply): such a server is not
    // given requests in flight again on this connection. Until a transfer
    // has shown that the server takes requests while it still owes replies,
    // the window opens gradually.
    bool refused_ = false;
    bool proven_ = false;
};
