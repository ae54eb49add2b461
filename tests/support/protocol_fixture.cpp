#include "tests/support/protocol_fixture.h"

#include <cstring>

#include "tests/support/rsp_peer.h"

ProtocolClient::ProtocolClient(uint16_t port, bool open, int replyTimeoutMs)
    : protocol_(std::make_unique<CGDBServerProtocol>()) {
    TcpAddr address{};
    std::strcpy(address.host, "127.0.0.1");
    address.port = port;
    connected_ = OpenTransport(&cell_, &address) == 0;
    AttachSerialCell(*protocol_, &cell_);
    protocol_->SetReplyTimeout(replyTimeoutMs);
    if (open && connected_) openResult_ = protocol_->Open(0);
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
