/*
 * Plays the server's end of a GDB remote connection from a test's script. RspScriptServer listens,
 * accepts one client on its own thread and hands the script an RspPeer, whose packet calls all
 * read through ReadByte and write through SendRaw. ReadByte records each byte it hands out, and a
 * lock lets the test's thread look at that record while the script runs. An atomic flag reports
 * the script's end, and the destructor joins the thread.
 */
#include "tests/support/rsp_peer.h"

#include <chrono>
#include <cstdio>

// The checksum is the sum of the data bytes modulo 256: "OK" is 0x4F + 0x4B = 0x9A, giving
// "$OK#9a". The bytes are taken as unsigned so that values above 0x7F add rather than subtract.
std::string RspFrame(const std::string& data) {
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + data + tail;
}

int RspPeer::ReadByte(int timeoutMs) {
    unsigned char c;
    // Bytes left from an earlier receive go first, without touching the socket. They enter the
    // record only as they are handed out, so Received never shows bytes the script has not
    // reached.
    if (aheadAt_ < ahead_.size()) {
        c = static_cast<unsigned char>(ahead_[aheadAt_++]);
    } else {
        fd_set readSet;
        FD_ZERO(&readSet);
        plat::FdSetAdd(fd_, &readSet);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (plat::SocketSelect(fd_ + 1, &readSet, nullptr, nullptr, &tv) <= 0) return -1;
        if (readAhead_) {
            char chunk[4096];
            const int n = plat::SocketRecv(fd_, chunk, static_cast<int>(sizeof chunk));
            if (n <= 0) return -1;
            ahead_.assign(chunk, static_cast<size_t>(n));
            // The first byte is this call's result, so the next call continues at index 1.
            aheadAt_ = 1;
            c = static_cast<unsigned char>(ahead_[0]);
        } else if (plat::SocketRecv(fd_, &c, 1) != 1) {
            return -1;
        }
    }
    std::lock_guard<std::mutex> lock(lock_);
    received_.push_back(static_cast<char>(c));
    return c;
}

// The time-out applies to each byte, not to the whole packet. The first loop also swallows a '+'
// left before the frame.
bool RspPeer::ReadPacket(std::string* data, bool ack, int timeoutMs) {
    data->clear();
    int c;
    do {
        c = ReadByte(timeoutMs);
        if (c < 0) return false;
    } while (c != '$');
    while ((c = ReadByte(timeoutMs)) != '#') {
        if (c < 0) return false;
        data->push_back(static_cast<char>(c));
    }
    // The two checksum digits are consumed so that the next read starts behind the frame.
    if (ReadByte(timeoutMs) < 0 || ReadByte(timeoutMs) < 0) return false;
    if (ack) SendRaw("+");
    return true;
}

std::string RspPeer::NextPacket(bool ack, int timeoutMs) {
    std::string data;
    return ReadPacket(&data, ack, timeoutMs) ? data : "<timeout>";
}

void RspPeer::SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        int n = plat::SocketSend(fd_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void RspPeer::SendPacket(const std::string& data) { SendRaw(RspFrame(data)); }

// The byte is used up even when it is not '+'; a time-out gives -1 and so false.
bool RspPeer::ExpectAck(int timeoutMs) { return ReadByte(timeoutMs) == '+'; }

bool RspPeer::Reply(const std::string& data, int timeoutMs) {
    SendPacket(data);
    return ExpectAck(timeoutMs);
}

// NextPacket has already acknowledged the request when it is compared, so a wrong one gets its '+'
// but no reply.
bool RspPeer::Exchange(const std::string& request, const std::string& reply) {
    if (NextPacket() != request) return false;
    return Reply(reply);
}

void RspPeer::Close() {
    if (fd_ >= 0) plat::SocketClose(fd_);
    fd_ = -1;
}

std::string RspPeer::Received() const {
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
}

RspScriptServer::RspScriptServer(Script script) {
    listener_ = plat::SocketListenLoopback(0, &port_);
    thread_ = std::thread([this, script = std::move(script)] {
        plat::SocketFd fd = plat::SocketAccept(listener_);
        if (fd >= 0) {
            // Acknowledgement and reply go out as separate writes: without
            // this every exchange waits for a delayed TCP acknowledgement.
            plat::SocketSetNoDelay(fd, true);
            {
                // Received and the destructor look at the pointer from other threads. The peer
                // outlives the script, which keeps its record readable afterwards.
                std::lock_guard<std::mutex> lock(lock_);
                peer_ = std::make_unique<RspPeer>(fd);
            }
            script(*peer_);
            peer_->Close();
        }
        done_ = true;
    });
}

RspScriptServer::~RspScriptServer() {
    if (listener_ >= 0) plat::SocketClose(listener_);
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(lock_);
        accepted = peer_ != nullptr;
    }
    if (!done_) {
        // A script still waiting for a client that never came: connect to
        // let accept return, then let the script run into its time-outs.
        if (!accepted) {
            plat::SocketFd poke = plat::SocketCreateTcp();
            uint32_t addr;
            if (poke >= 0 && plat::ResolveHostIPv4("127.0.0.1", &addr))
                plat::SocketConnect(poke, addr, port_);
            if (poke >= 0) plat::SocketClose(poke);
        }
    }
    // The thread uses this object's members, so it must have ended before they are destroyed.
    if (thread_.joinable()) thread_.join();
}

// Polls the flag and leaves the thread unjoined; that remains for the destructor.
bool RspScriptServer::Join(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done_;
}

std::string RspScriptServer::Received() const {
    std::lock_guard<std::mutex> lock(lock_);
    return peer_ ? peer_->Received() : std::string();
}

RspScriptServer::Script RspScriptServer::Table(
    std::function<bool(const std::string& request, std::string* reply)> answer) {
    // Each request is acknowledged before the function sees it. If it returns true with the reply
    // left empty, "$#00" goes out, the protocol's answer for an unsupported request; false ends
    // the script without a reply, as do ten seconds without a byte.
    return [answer = std::move(answer)](RspPeer& peer) {
        peer.SetReadAhead(true);
        std::string request;
        while (peer.ReadPacket(&request, true, 10000)) {
            std::string reply;
            if (!answer(request, &reply)) return;
            peer.Reply(reply);
        }
    };
}
