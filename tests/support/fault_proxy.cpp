/*
 * One background thread does all the relaying: AcceptLoop takes a client, opens the upstream
 * connection and stays in Pump until the connection ends, so a second client waits its turn. Pump
 * waits for readable sockets and hands each chunk to Forward, which copies the direction's faults,
 * rewrites the chunk and sends it on; a false result travels back up and ends the connection.
 * Other threads change faults and read results meanwhile, so settings and recorded bytes are
 * guarded by lock_, while the sockets that Cut needs and the byte totals are atomics.
 */
#include "tests/support/fault_proxy.h"

#include <chrono>
#include <vector>

#include "platform/sync.h"

namespace {

bool SendAll(plat::SocketFd fd, const char* data, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        // A send may take just part of the data, so the loop resumes at the first unsent byte. A
        // length of 0 succeeds without a send, as when every byte of a chunk was dropped.
        int n = plat::SocketSend(fd, data + sent, static_cast<int>(length - sent));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

plat::SocketFd ConnectLoopback(uint16_t port) {
    plat::SocketFd fd = plat::SocketCreateTcp();
    uint32_t addr;
    if (fd < 0 || !plat::ResolveHostIPv4("127.0.0.1", &addr) ||
        plat::SocketConnect(fd, addr, port) != plat::kConnectDone) {
        if (fd >= 0) plat::SocketClose(fd);
        return -1;
    }
    plat::SocketSetNoDelay(fd, true);
    return fd;
}

}  // namespace

FaultProxy::FaultProxy(uint16_t upstreamPort, uint32_t seed) : upstreamPort_(upstreamPort), random_(seed) {
    listener_ = plat::SocketListenLoopback(0, &port_);
    // Started last, because the loop uses the listener at once.
    thread_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
    // The flag must be set before the thread is woken. Cut ends a Pump in progress, and the
    // connection to our own port wakes a thread blocked in SocketAccept; without them the join
    // could wait forever.
    stopping_ = true;
    Cut();
    plat::SocketFd poke = ConnectLoopback(port_);
    if (thread_.joinable()) thread_.join();
    if (poke >= 0) plat::SocketClose(poke);
    if (listener_ >= 0) plat::SocketClose(listener_);
}

void FaultProxy::SetToClient(const Faults& faults) {
    std::lock_guard<std::mutex> lock(lock_);
    toClient_ = faults;
}

void FaultProxy::SetToServer(const Faults& faults) {
    std::lock_guard<std::mutex> lock(lock_);
    toServer_ = faults;
}

void FaultProxy::ClearFaults() {
    std::lock_guard<std::mutex> lock(lock_);
    toClient_ = Faults();
    toServer_ = Faults();
}

void FaultProxy::Cut() {
    plat::SocketFd c = client_.load(), s = server_.load();
    // Shut down, not closed: the relaying thread still uses these sockets and closes them itself
    // once Pump returns.
    if (c >= 0) plat::SocketShutdown(c);
    if (s >= 0) plat::SocketShutdown(s);
}

void FaultProxy::AcceptLoop() {
    while (!stopping_) {
        plat::SocketFd client = plat::SocketAccept(listener_);
        if (client < 0 || stopping_) {
            if (client >= 0) plat::SocketClose(client);
            return;
        }
        plat::SocketFd server = ConnectLoopback(upstreamPort_);
        if (server < 0) {
            plat::SocketClose(client);
            continue;
        }
        plat::SocketSetNoDelay(client, true);
        {
            // A new connection starts outside any frame in both directions.
            std::lock_guard<std::mutex> lock(lock_);
            toClientWatch_.received = toServerWatch_.received = 0;
            toClientDigits_.state = toServerDigits_.state = 0;
        }
        ++connections_;
        client_ = client;
        server_ = server;
        Pump(client, server);
        // Withdrawn before the close, so that a Cut that starts later finds -1 and not a closed
        // socket.
        client_ = -1;
        server_ = -1;
        plat::SocketClose(client);
        plat::SocketClose(server);
    }
}

void FaultProxy::Pump(plat::SocketFd client, plat::SocketFd server) {
    for (;;) {
        {
            // A pending flood goes out before anything else.
            int64_t flood;
            {
                std::lock_guard<std::mutex> lock(lock_);
                flood = toClient_.floodBytes;
                // Taken and zeroed under one lock, so each setting floods once.
                toClient_.floodBytes = 0;
            }
            if (flood > 0) {
                std::vector<char> junk(64 * 1024, 'a');
                // A single '$' opens a frame that the junk never ends; later blocks start with 'a'
                // again. A flood of 150000 bytes goes out as 65536, 65536 and 18928.
                junk[0] = '$';
                while (flood > 0 && !stopping_) {
                    size_t n = static_cast<size_t>(std::min<int64_t>(flood, static_cast<int64_t>(junk.size())));
                    if (!SendAll(client, junk.data(), n)) return;
                    flood -= static_cast<int64_t>(n);
                    junk[0] = 'a';
                }
            }
        }
        fd_set readSet;
        FD_ZERO(&readSet);
        plat::FdSetAdd(client, &readSet);
        plat::FdSetAdd(server, &readSet);
        // The 100 ms limit lets an idle connection notice a newly set flood or stopping_.
        timeval tv{0, 100000};
        int n = plat::SocketSelect((client > server ? client : server) + 1, &readSet, nullptr, nullptr, &tv);
        if (stopping_) return;
        if (n < 0) return;
        if (n == 0) continue;
        if (plat::FdSetHas(server, &readSet) && !Forward(server, client, true)) return;
        if (plat::FdSetHas(client, &readSet) && !Forward(client, server, false)) return;
    }
}

bool FaultProxy::Forward(plat::SocketFd from, plat::SocketFd to, bool toClient) {
    char buffer[4096];
    int n = plat::SocketRecv(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    // Taken before any delay, so delayMs does not lengthen the measured pauses.
    const uint64_t arrivedUs = plat::MonotonicUs();
    Faults faults;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A copy, so that the lock is not held during the sleep or the send. Settings changed
        // meanwhile apply from the next chunk.
        faults = toClient ? toClient_ : toServer_;
    }
    // The bytes are read and discarded with the connection left open, so the sender sees no close.
    if (faults.stall) return true;
    if (faults.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMs));
    std::atomic<int64_t>& counter = toClient ? toClientBytes_ : toServerBytes_;
    std::string out;
    out.reserve(static_cast<size_t>(n) * 2);
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        FrameWatch& watch = toClient ? toClientWatch_ : toServerWatch_;
        DigitFinder& digits = toClient ? toClientDigits_ : toServerDigits_;
        const bool substitutionOnly = faults.dropRate <= 0 && faults.duplicateRate <= 0;
        (toClient ? sentByServer_ : sentByClient_).append(buffer, static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const char original = buffer[i];
            if (!toClient) NotePause(original, arrivedUs);
            char c = original;
            // FirstDigit comes first in the condition because it must see every original byte to
            // keep its place, even while badChecksum is off. The replacement always differs:
            // checksum 9d becomes 0d, and 0d becomes 1d.
            if (digits.FirstDigit(original) && faults.badChecksum) c = original == '0' ? '1' : '0';
            // Draws are made just for rates above 0, and both directions share one generator, so a
            // replay needs the same seed, the same faults and the same order of traffic.
            if (faults.dropRate > 0 && chance(random_) < faults.dropRate) continue;
            if (faults.corruptRate > 0 && chance(random_) < faults.corruptRate)
                c = static_cast<char>(c ^ (1 << (random_() % 8)));
            // Step compares bytes pairwise, which works only while each original byte yields
            // exactly one delivered byte.
            if (substitutionOnly) watch.Step(original, c);
            out.push_back(c);
            if (faults.duplicateRate > 0 && chance(random_) < faults.duplicateRate) out.push_back(c);
        }
    }
    if (faults.cutAfterBytes >= 0) {
        // The total runs on across connections and counts bytes after drops and duplicates. With a
        // limit of 100, 90 already sent and 20 at hand, 10 go out and the connection ends. A later
        // connection with the same limit then ends at its first chunk this way.
        int64_t room = faults.cutAfterBytes - counter.load();
        if (room <= 0) return false;
        if (static_cast<int64_t>(out.size()) >= room) {
            SendAll(to, out.data(), static_cast<size_t>(room));
            counter += room;
            return false;
        }
    }
    counter += static_cast<int64_t>(out.size());
    return SendAll(to, out.data(), out.size());
}

// Runs on the original bytes in order, under lock_. A second interrupt before the resume restarts
// the measurement. An interrupt at 1000 us followed by "$v" arriving at 4500 us records 3500.
void FaultProxy::NotePause(char c, uint64_t nowUs) {
    if (c == '\x03') {
        interrupted_ = true;
        interruptUs_ = nowUs;
    } else if (frameStart_ && c == 'v' && interrupted_) {
        interrupted_ = false;
        pausesUs_.push_back(nowUs - interruptUs_);
    }
    // Kept between calls, so a '$' that ends one chunk still pairs with a 'v' that begins the
    // next.
    frameStart_ = c == '$';
}

std::vector<uint64_t> FaultProxy::InterruptToResumeUs() const {
    std::lock_guard<std::mutex> lock(lock_);
    return pausesUs_;
}

bool FaultProxy::DigitFinder::FirstDigit(char c) {
    switch (state) {
    case 0:
        if (c == '$') state = 1;
        return false;
    case 1:
        if (c == '#') state = 3;
        else if (c == '*') state = 2;
        return false;
    case 2:
        // The count byte is skipped whatever it is, so a '#' there does not end the frame.
        state = 1;
        return false;
    case 3:
        state = 4;
        return true;
    default:
        state = 0;
        return false;
    }
}

// Adds up the delivered bytes as the receiver would, while altered remembers whether any byte of
// the frame differs from the original. For "$m0#9d", flipping the lowest bit of both data bytes
// gives "$l1#9d": 6c + 31 is still 9d, so the frame counts as undetectable.
void FaultProxy::FrameWatch::Step(char original, char delivered) {
    const auto value = [](char d) {
        if (d >= '0' && d <= '9') return d - '0';
        if (d >= 'a' && d <= 'f') return d - 'a' + 10;
        if (d >= 'A' && d <= 'F') return d - 'A' + 10;
        // Marks a byte that is no hex digit; such a checksum never counts as a match.
        return -1;
    };
    const uint8_t b = static_cast<uint8_t>(delivered);
    switch (received) {
    case 0:
        if (delivered == '$') {
            received = 1;
            // Assigned, not or-ed, which clears the mark of the previous frame. It is true at once
            // when corruption turned another byte into '$'.
            altered = original != delivered;
            sum = 0;
        }
        return;
    case 1:
        altered = altered || original != delivered;
        if (delivered == '#') {
            received = 3;
        } else if (runLength && delivered == '$') {
            received = 0;  // the client drops the frame and waits for the next '$'
        } else {
            sum = static_cast<uint8_t>(sum + b);
            if (runLength && delivered == '*') received = 2;
        }
        return;
    case 2:
        altered = altered || original != delivered;
        sum = static_cast<uint8_t>(sum + b);
        received = 1;
        return;
    case 3:
        altered = altered || original != delivered;
        high = value(delivered);
        received = 4;
        return;
    default:
        altered = altered || original != delivered;
        received = 0;
        if (altered && high >= 0 && value(delivered) >= 0 && ((high << 4) | value(delivered)) == sum) ++undetectable;
        return;
    }
}
