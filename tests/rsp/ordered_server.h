// A scripted server for the protocol cases: answers the client's requests
// with a list of replies in order, acknowledging every request, and records
// the requests. It stops when the replies run out or the client goes away.
// One answer may be several packets in a row: Packets("O4869", "OK").
// The status query "?" of CRDP::Open is answered by the server itself (with
// kStopReply, recorded, no reply of the list taken), so that the lists hold
// only what a case is about.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/protocol_fixture.h"
#include "tests/support/rsp_peer.h"

// Separates the packets of one answer.
constexpr char kNextPacket = '\x1f';
// The answer to "?".
constexpr const char* kStopReply = "S05";

template <typename... More>
std::string Packets(std::string first, const More&... more) {
    ((first += kNextPacket, first += more), ...);
    return first;
}

class OrderedServer {
public:
    explicit OrderedServer(std::vector<std::string> replies)
        : log_(std::make_shared<Log>()),
          server_([log = log_, replies = std::move(replies)](RspPeer& peer) {
              // One receive per byte is slower than the client's time-outs
              // under Wine on a busy machine.
              peer.SetReadAhead(true);
              std::string request;
              for (const std::string& reply : replies) {
                  if (!peer.ReadPacket(&request, true, 10000)) return;
                  log->Add(request);
                  while (request == "?") {
                      peer.Reply(kStopReply);
                      if (!peer.ReadPacket(&request, true, 10000)) return;
                      log->Add(request);
                  }
                  size_t begin = 0;
                  for (;;) {
                      size_t end = reply.find(kNextPacket, begin);
                      peer.Reply(reply.substr(begin, end == std::string::npos ? end : end - begin));
                      if (end == std::string::npos) break;
                      begin = end + 1;
                  }
              }
              // Requests after the last reply are still recorded.
              while (peer.ReadPacket(&request, true, 3000)) {
                  log->Add(request);
                  if (request == "?") peer.Reply(kStopReply);
              }
          }) {}

    uint16_t port() const { return server_.port(); }
    RspScriptServer& server() { return server_; }
    // The requests so far, in order.
    std::vector<std::string> Requests() const { return log_->Get(); }

private:
    struct Log {
        void Add(const std::string& request) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
        }
        std::vector<std::string> Get() {
            std::lock_guard<std::mutex> lock(mutex);
            return requests;
        }
        std::mutex mutex;
        std::vector<std::string> requests;
    };
    std::shared_ptr<Log> log_;
    RspScriptServer server_;
};

// Closes the client's transport and waits for the server's script to end,
// so that everything the client sent has been recorded.
inline void Finish(ProtocolClient& client, RspScriptServer& server) {
    client.CloseTransportNow();
    server.Join();
}
