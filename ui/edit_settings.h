// The descriptor's settings operation: the settings window on Windows
// (ui/win32/edit_settings.cpp), a stand-in elsewhere (ui/posix). The driver
// puts it into the descriptor (driver/operations.h lists it with the other
// operations).
#pragma once

#include "platform/abi.h"

void QMX_CDECL EditSettings(char* settingsBuffer);
