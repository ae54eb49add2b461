// The settings window is a Windows property sheet; elsewhere the host's text
// stays as it is and the user is told why.
#include "ui/edit_settings.h"
#include "platform/output.h"

void QMX_CDECL EditSettings(char*) { OutputMessage("The settings window needs Windows.\n"); }
