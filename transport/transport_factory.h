// Making a transport by its kind: the one place that knows every concrete
// transport, so that they know nothing of each other nor of CSerial.
#pragma once

#include <memory>

#include "transport/transport.h"

// A closed transport of the kind (SERIAL_KIND_*); null for an unknown kind
// or when memory runs out.
std::unique_ptr<CSerOpsBase> CreateTransport(int kind);
