// The settings window entry point.
#include "driver/operations.h"

void QMX_CDECL EditSettings(char*) {}
