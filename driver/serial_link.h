// The protocol client's link over the driver's transport: reaches the CSerial
// in the holder cell at each call, so that a cell emptied by a close leaves
// every later read failing and every write refused.
#pragma once

#include <memory>

#include "rsp/link.h"

class CGDBServerProtocol;
struct SerialCell;

class SerialLink final : public RspLink {
public:
    explicit SerialLink(SerialCell* cell) : cell_(cell) {}

    int PeekReceived(const uint8_t** bytes) override;
    int PeekArrived(const uint8_t** bytes) override;
    void ConsumeReceived(int count) override;
    int WaitForBytes(uint64_t deadlineMs) override;
    bool Write(const void* data, int length) override;
    uint32_t CancelRead() override;
    uint32_t CancelGeneration() const override;
    void HonourCancelsThrough(uint32_t generation) override;
    bool MayPipeline() const override;
    void ExpectManyReplies(bool many) override;

private:
    SerialCell* cell_;
};

// Gives the protocol client a SerialLink over the cell (null: no link).
void AttachSerialCell(CGDBServerProtocol& protocol, SerialCell* cell);
