// A protocol client connected to a GDB server on 127.0.0.1 (usually an
// RspScriptServer), set up the way the driver does it: a SerialCell with an
// open TCP transport, a CGDBServerProtocol whose transport holder is that
// cell, optionally opened.
//
//   RspScriptServer server([](RspPeer& peer) { ServeOpen(peer); ... });
//   ProtocolClient client(server.port(), true);
//   ASSERT_TRUE(client.connected());
//   ASSERT_EQ(0, client.openResult());
//   client->FetchReg(...);
//
// Tear-down follows the driver's order: the transport is closed first (its
// reader stopped, the connection dropped), then the protocol object is
// destroyed. CRDP::Close is not called; tests that want the "k" call it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rsp/gdb_protocol.h"
#include "driver/serial_link.h"
#include "tests/support/protocol_seam.h"
#include "transport/serial.h"

class RspPeer;

// The reply time-out T of protocol tests that provoke time-outs: they cost a
// fraction of the real one, and bounds are written in units of it.
constexpr int kTestReplyTimeoutMs = 200;
// The driver's own T, for tests whose replies are meant to come: a loaded
// machine (two CPUs, Wine) may delay a reply past a scaled-down T, and the
// exchange would then rightly fail.
constexpr int kDriverReplyTimeoutMs = 1000;

class ProtocolClient {
public:
    // Connects to 127.0.0.1:port; with open set, also calls CRDP::Open(0).
    // The reply time-out T is the driver's unless the test provokes
    // time-outs and chooses a smaller one (kTestReplyTimeoutMs). The open
    // waits at least the driver's T unless it is what the test provokes.
    enum class OpenWait { kDriverT, kGivenT };
    explicit ProtocolClient(uint16_t port, bool open = false, int replyTimeoutMs = kDriverReplyTimeoutMs,
                            OpenWait openWait = OpenWait::kDriverT);
    ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // True when the transport connected.
    bool connected() const { return connected_; }
    // CRDP::Open's result, or -1 when it was not called.
    int openResult() const { return openResult_; }

    CGDBServerProtocol& protocol() { return *protocol_; }
    CGDBServerProtocol* operator->() { return protocol_.get(); }
    SerialCell& cell() { return cell_; }

    // Writes what the protocol holds for the server, then closes the
    // transport now (the destructor then only destroys the protocol
    // object).
    void CloseTransportNow();

private:
    SerialCell cell_;
    std::unique_ptr<CGDBServerProtocol> protocol_;
    bool connected_ = false;
    int openResult_ = -1;
};

// The client's "qSupported" request with the features it offers, as it
// goes on the wire.
constexpr const char kQSupported[] = "qSupported:swbreak+;hwbreak+;xmlRegisters=arm;vContSupported+";

// Server side of CRDP::Open: expects kQSupported and answers it with the
// features text, then expects "?" and answers "S05". False when a request
// did not come.
bool ServeOpen(RspPeer& peer, const std::string& features = "PacketSize=1000");

// CRDP::ReadMem / CRDP::WriteMem of the whole buffer at the address.
inline int ReadBlock(ProtocolClient& client, uint32_t address, std::vector<uint8_t>* buffer) {
    RdpMemBlock block{address, buffer->data(), static_cast<int32_t>(buffer->size())};
    return client->ReadMem(&block);
}

inline int WriteBlock(ProtocolClient& client, uint32_t address, std::vector<uint8_t>* buffer) {
    RdpMemBlock block{address, buffer->data(), static_cast<int32_t>(buffer->size())};
    return client->WriteMem(&block);
}
