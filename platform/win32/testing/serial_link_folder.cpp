// The folder through which Wine names the serial ports, for tests.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <string>

#include "platform/serial_port.h"
#include "platform/win32/device_handle.h"

namespace plat {

std::string SerialPortLinkFolder() {
    if (!RunningUnderWine()) return std::string();
    char value[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("WINEPREFIX", value, sizeof value);
    if (length > 0 && length < sizeof value) return std::string(value) + "/dosdevices";
    length = GetEnvironmentVariableA("HOME", value, sizeof value);
    if (length > 0 && length < sizeof value) return std::string(value) + "/.wine/dosdevices";
    return std::string();
}

bool SetSerialPortLinkFolder(const char*) { return false; }

bool SerialPortsAreExclusive() { return !RunningUnderWine(); }

}  // namespace plat
