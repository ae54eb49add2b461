#include "tests/support/protocol_fixture.h"

#include <algorithm>
#include <cstring>

#include "tests/support/rsp_peer.h"

ProtocolClient::ProtocolClient(uint16_t port, bool open, int replyTimeoutMs, OpenWait openWait)
    : protocol_(std::make_unique<CGDBServerProtocol>()) {
    TcpAddr address{};
    std::strcpy(address.host, "127.0.0.1");
    address.port = port;
    connected_ = OpenTransport(&cell_, &address) == 0;
    AttachSerialCell(*protocol_, &cell_);
    // The open is every test's way in, not what it provokes: it gets at
    // least the driver's T, which a loaded machine's replies stay within.
    protocol_->SetReplyTimeout(openWait == OpenWait::kGivenT ? replyTimeoutMs
                                                             : std::max(replyTimeoutMs, kDriverReplyTimeoutMs));
    if (open && connected_) openResult_ = protocol_->Open(0);
    protocol_->SetReplyTimeout(replyTimeoutMs);
}

ProtocolClient::~ProtocolClient() {
    CloseTransportNow();
    protocol_.reset();
}

void ProtocolClient::CloseTransportNow() {
    // As the driver's close does: the acknowledgement of the last reply,
    // held for the next request, goes out before the connection ends.
    if (protocol_) protocol_->Channel().Flush();
    CloseTransport(&cell_);
}

bool ServeOpen(RspPeer& peer, const std::string& features) {
    return peer.Exchange(kQSupported, features) && peer.Exchange("?", "S05");
}
