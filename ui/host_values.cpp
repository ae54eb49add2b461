// The host values kept from the descriptor live with their only reader, the
// settings page, so that ui/ needs nothing from the driver above it.
#include "ui/host_values.h"

HostValues& KeptHostValues() {
    static HostValues values;
    return values;
}
