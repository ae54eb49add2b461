// Construction and destruction of the protocol object.
#include "rsp/gdb_protocol.h"

#include "platform/output.h"

// A console line fills one message at most: its text, the line feed and the
// NUL.
CGDBServerProtocol::CGDBServerProtocol() : console(OUTPUT_MESSAGE_BUFFER - 2) {
    // The rows carry their names from the start; CRDP::Open resets them.
    InitSupportTable();
}

// The event, the image and the buffer release themselves; the transport
// belongs to the driver and is left alone (it may be gone already: bytes
// still held are the closer's to flush, with Channel().Flush()).
CGDBServerProtocol::~CGDBServerProtocol() = default;
