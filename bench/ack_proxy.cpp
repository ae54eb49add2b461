// A GDB server that acknowledges requests as they arrive, made of QEMU: a
// relay between one client and QEMU's gdbstub that, with "ahead", sends the
// client '+' for each request frame the moment the frame is complete and
// drops QEMU's own '+' (as a server that reads requests on one thread and
// answers them on another does, '+++' ahead of the replies); with "pass" it
// relays every byte unchanged, so that the relay's own hop is the same in
// both. The benchmark sets the driver's block read through the one against
// the other.
//
//   ack_proxy UPSTREAM_PORT ahead|pass
//
// Listens on a free loopback port, prints it as "port N", serves one
// connection and ends when either side closes it. Linux only (poll).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "ack_proxy: %s: %s\n", what, std::strerror(errno));
    return 1;
}

void NoDelay(int s) {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool SendAll(int s, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t sent = send(s, bytes, count, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

// Where a byte stands in the frame syntax: outside, inside '$'...'#', or in
// the two checksum digits.
class FrameScanner {
public:
    enum Kind { kOutside, kFrameByte, kFrameEnd };
    Kind Next(char c) {
        switch (state_) {
        case kIdle:
            if (c == '$') state_ = kBody;
            return c == '$' ? kFrameByte : kOutside;
        case kBody:
            if (c == '#') state_ = kSum1;
            return kFrameByte;
        case kSum1: state_ = kSum2; return kFrameByte;
        case kSum2: state_ = kIdle; return kFrameEnd;
        }
        return kOutside;
    }

private:
    enum State { kIdle, kBody, kSum1, kSum2 } state_ = kIdle;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "ahead") != 0 && std::strcmp(argv[2], "pass") != 0)) {
        std::fprintf(stderr, "usage: ack_proxy UPSTREAM_PORT ahead|pass\n");
        return 2;
    }
    const int upstreamPort = std::atoi(argv[1]);
    const bool ahead = std::strcmp(argv[2], "ahead") == 0;

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Fail("listen");
    std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);

    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) return Fail("accept");
    close(listener);
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in upstream{};
    upstream.sin_family = AF_INET;
    upstream.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    upstream.sin_port = htons(static_cast<uint16_t>(upstreamPort));
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0)
        return Fail("connect to the server");
    NoDelay(client);
    NoDelay(server);

    FrameScanner fromClient;
    FrameScanner fromServer;
    char buffer[65536];
    std::string out;
    std::string acks;
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return Fail("poll");
        if (fds[0].revents) {
            const ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            if (!ahead) {
                if (!SendAll(server, buffer, static_cast<size_t>(got))) break;
            } else {
                // Each request frame is acknowledged the moment it is
                // complete, before the server has even seen it.
                acks.clear();
                for (ssize_t i = 0; i < got; ++i)
                    if (fromClient.Next(buffer[i]) == FrameScanner::kFrameEnd) acks.push_back('+');
                if (!acks.empty() && !SendAll(client, acks.data(), acks.size())) break;
                if (!SendAll(server, buffer, static_cast<size_t>(got))) break;
            }
        }
        if (fds[1].revents) {
            const ssize_t got = recv(server, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            if (!ahead) {
                if (!SendAll(client, buffer, static_cast<size_t>(got))) break;
            } else {
                // The server's own acknowledgements have been sent already.
                out.clear();
                for (ssize_t i = 0; i < got; ++i)
                    if (fromServer.Next(buffer[i]) != FrameScanner::kOutside || buffer[i] != '+')
                        out.push_back(buffer[i]);
                if (!out.empty() && !SendAll(client, out.data(), out.size())) break;
            }
        }
    }
    close(client);
    close(server);
    return 0;
}
