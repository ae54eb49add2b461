// Stands in for the J-Link GDB Server: opens a window with the server's
// title, records its command line, and with "-port N" listens on
// 127.0.0.1:N and relays each connection in turn to "-relay HOST:PORT" (a
// GDB server: QEMU, a simulated target). It ends when its window gets the
// system close command, on SIGTERM (how the driver asks where windows of
// other processes cannot be reached), or when "stop.txt" appears beside it.
//
// For the tests: "-listen-after MS" listens only that late, "-exit CODE"
// ends at once with that code, "-hang-on-close" makes the close command (and
// SIGTERM) hang for ever, as a server whose window stops answering.
//
// Beside itself it leaves "cmdline.txt", "listening.txt" once it listens,
// ("PORT MONOTONIC_MS"), and "ended.txt" ("closed" or "stopped") when it
// ends by itself.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/net.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "tests/tools/standins/record.h"

namespace {

std::atomic<bool> g_closeAsked{false};

extern "C" void OnTerminate(int) { g_closeAsked = true; }

struct Options {
    int port = -1;
    std::string relayHost;
    uint16_t relayPort = 0;
    unsigned listenAfterMs = 0;
    int exitCode = -1;
    bool hangOnClose = false;
};

Options ParseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool more = i + 1 < args.size();
        if (a == "-port" && more) {
            o.port = std::atoi(args[++i].c_str());
        } else if (a == "-relay" && more) {
            const std::string target = args[++i];
            const size_t colon = target.rfind(':');
            o.relayHost = target.substr(0, colon);
            o.relayPort = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
        } else if (a == "-listen-after" && more) {
            o.listenAfterMs = static_cast<unsigned>(std::atoi(args[++i].c_str()));
        } else if (a == "-exit" && more) {
            o.exitCode = std::atoi(args[++i].c_str());
        } else if (a == "-hang-on-close") {
            o.hangOnClose = true;
        }
    }
    return o;
}

bool SendAll(plat::SocketFd s, const char* data, int length) {
    while (length > 0) {
        const int sent = plat::SocketSend(s, data, length);
        if (sent <= 0) return false;
        data += sent;
        length -= sent;
    }
    return true;
}

// Copies bytes both ways until either side closes.
void Pump(plat::SocketFd client, plat::SocketFd upstream) {
    char buffer[16384];
    for (;;) {
        fd_set readSet;
        FD_ZERO(&readSet);
        plat::FdSetAdd(client, &readSet);
        plat::FdSetAdd(upstream, &readSet);
        timeval wait{1, 0};
        const int ready = plat::SocketSelect((client > upstream ? client : upstream) + 1, &readSet, nullptr, nullptr,
                                             &wait);
        if (ready < 0) return;
        for (auto [from, to] : {std::pair{client, upstream}, std::pair{upstream, client}}) {
            if (!plat::FdSetHas(from, &readSet)) continue;
            const int got = plat::SocketRecv(from, buffer, sizeof buffer);
            if (got <= 0 || !SendAll(to, buffer, got)) return;
        }
    }
}

void Relay(plat::SocketFd listener, const Options& o) {
    for (;;) {
        const plat::SocketFd client = plat::SocketAccept(listener);
        if (client < 0) return;
        uint32_t ip = 0;
        const plat::SocketFd upstream = plat::SocketCreateTcp();
        if (upstream >= 0 && plat::ResolveHostIPv4(o.relayHost.c_str(), &ip) &&
            plat::SocketConnect(upstream, ip, o.relayPort) == plat::kConnectDone)
            Pump(client, upstream);
        if (upstream >= 0) plat::SocketClose(upstream);
        plat::SocketClose(client);
    }
}

}  // namespace

int main() {
    const Options o = ParseOptions(standin::RecordCommandLine());
    if (o.exitCode >= 0) return o.exitCode;
    std::signal(SIGTERM, o.hangOnClose ? SIG_IGN : OnTerminate);
    plat::HostWindow::Callbacks callbacks;
    if (o.hangOnClose)
        callbacks.onClose = [] {
            for (;;) plat::SleepMs(1000);
        };
    auto window = plat::HostWindow::Create("SEGGER J-Link GDB Server V7.94e - Terminal output", callbacks);
    if (!window) return 2;
    plat::SocketLibraryStart();

    const uint64_t start = plat::MonotonicMs();
    bool listening = o.port < 0;
    const uint64_t giveUp = start + 300000;
    while (!window->closed() && !g_closeAsked && !standin::ExistsBeside("stop.txt") && plat::MonotonicMs() < giveUp) {
        if (!listening && plat::MonotonicMs() >= start + o.listenAfterMs) {
            uint16_t bound = 0;
            const plat::SocketFd listener = plat::SocketListenLoopback(static_cast<uint16_t>(o.port), &bound);
            if (listener < 0) return 3;
            std::thread(Relay, listener, o).detach();
            listening = true;
            // The port, and when (the monotonic clock is the machine's own).
            standin::WriteWhole("listening.txt",
                                std::to_string(bound) + " " + std::to_string(plat::MonotonicMs()) + "\n");
            continue;
        }
        plat::SleepMs(listening ? 50 : 5);
    }
    standin::WriteWhole("ended.txt", window->closed() || g_closeAsked ? "closed\n" : "stopped\n");
    std::fflush(nullptr);
    std::_Exit(0);
}
