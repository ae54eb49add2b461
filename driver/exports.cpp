// The two exported functions of the library; everything else is reached
// through the descriptor that GetQMX fills.
#include "driver/operations.h"

extern "C" {

void QMX_CDECL GetQMX(DriverDescriptor* descriptor) { FillDriverDescriptor(descriptor); }

int32_t QMX_CDECL GetQMXVersion() { return QMX_INTERFACE_VERSION; }

}
