// An in-memory connection for the protocol client, without sockets or a
// reader thread: a CSerial whose queue holds everything the "server" sends,
// queued before the client runs, with the stream marked ended, so that once
// those bytes are consumed every read fails at once (as after a closed
// connection) instead of waiting for time-outs. Its transport keeps every
// byte the client writes. The fuzz targets run on it, and so do the cases
// that replay what they found.
//
//   MemoryLink link(AckedFrames({"PacketSize=1000", "OK"}));
//   CGDBServerProtocol protocol;
//   AttachSerialCell(protocol, &link.cell());
//   protocol.Open(0);
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/serial_link.h"
#include "tests/support/protocol_seam.h"
#include "transport/serial.h"

class MemoryTransport : public CSerOpsBase {
public:
    MemoryTransport() : CSerOpsBase("memory") {}
    int Open(const void*) override { return 0; }
    void Close() override {}
    int Write(const void* data, int length) override;
    int Flush() override { return 0; }
    int FlushInput() override { return 0; }
    int ReadChunk(unsigned) override { return 0; }
    int WriteChunk(const void*, int length) override { return length; }
    void GetWaitHandles(const plat::Handle** readEvent, const plat::Handle** exceptEvent) override;
    void EndWait() override {}
    int Select(int, fd_set*, fd_set*, fd_set*, timeval*) override { return 0; }

    std::string written;
    std::vector<std::string> sends;  // each Write's bytes, in order
};

class MemoryLink {
public:
    // The server's bytes, in the order the client will read them, queued in
    // chunks of chunkSize bytes (1 to 511, as the reader would queue them).
    MemoryLink(const void* data, size_t size, int chunkSize = 511);
    explicit MemoryLink(const std::string& bytes) : MemoryLink(bytes.data(), bytes.size()) {}
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    SerialCell& cell() { return cell_; }
    // Everything the client wrote so far.
    const std::string& written() const { return transport_->written; }
    // The same, one entry per write.
    const std::vector<std::string>& sends() const { return transport_->sends; }

private:
    SerialCell cell_;
    MemoryTransport* transport_;
};

// "$" data "#" and the two checksum digits.
std::string Frame(const std::string& data);
// The frames of the texts, each after the '+' that acknowledges the request
// it answers.
std::string AckedFrames(const std::vector<std::string>& replies);
// The data parts of the frames a client wrote ("$...#xx" each), in order.
std::vector<std::string> WrittenFrames(const std::string& written);
