/*
 * Turns a transport kind into a new object that the caller owns; the non-throwing new makes a
 * memory shortage come back as null, just like an unknown kind.
 */
#include "transport/transport_factory.h"

#include <new>

#include "transport/named_pipe_pt.h"
#include "transport/ser_pt.h"
#include "transport/tcp_pt.h"

std::unique_ptr<CSerOpsBase> CreateTransport(int kind) {
    switch (kind) {
        case SERIAL_KIND_HARDWIRE:
            return std::unique_ptr<CSerOpsBase>(new (std::nothrow) CSerPt());
        case SERIAL_KIND_TCP:
            return std::unique_ptr<CSerOpsBase>(new (std::nothrow) CTcpPt());
        case SERIAL_KIND_NAMED_PIPE:
            return std::unique_ptr<CSerOpsBase>(new (std::nothrow) CNamedPipePt());
        default:
            return nullptr;
    }
}
