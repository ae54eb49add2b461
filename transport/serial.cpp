// CSerial and the holder cell (not yet built).
#include "transport/serial.h"

CSerial::CSerial() = default;
CSerial::~CSerial() = default;
int CSerial::Open(int, const void*) { return -1; }
int CSerial::Read(uint8_t*, int) { return -1; }
void CSerial::CancelRead() { readCancel.Set(); }
bool CSerial::StartReader() { return false; }
void CSerial::StopReader() {}
void CSerial::ClearBuffers() {}
void CSerial::PushChunk(const uint8_t*, int) {}

int OpenTransport(SerialCell* cell, const TcpAddr*) {
    if (cell) cell->serial.reset();
    return -1;
}

int CloseTransport(SerialCell* cell) {
    if (cell) cell->serial.reset();
    return 0;
}
