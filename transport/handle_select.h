// The readiness wait of the transports whose descriptors are run-time library
// descriptors rather than sockets (serial port, pipe): the select() contract
// served by the events that the transport hands out for each descriptor.
#pragma once

#include "platform/net.h"
#include "transport/transport.h"

// Waits until a descriptor of the read set or the exception set is ready
// (either set may be null; the write set is not looked at) or the time-out
// passes (null: no limit). Returns the number of ready entries and leaves
// only ready descriptors in the sets; 0 on time-out (the sets are then
// empty); -1 when the wait fails. With endWaitOnReturn the transport's
// EndWait runs before every return, as the pipe needs to end its watch cycle.
//
// A descriptor whose transport hands out no read event, or no exception
// event, waits on a process-wide event that is never signalled instead: the
// descriptors here are not waitable objects of this platform layer, and a
// wait on them could not tell readiness anyway.
int HandleSelect(CSerOpsBase& transport, int nfds, fd_set* readSet, fd_set* exceptSet, const timeval* timeout,
                 bool endWaitOnReturn);
