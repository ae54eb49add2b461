// The folder through which POSIX names its serial ports, for tests.
#include <cstdlib>
#include <string>

#include "platform/posix/device_io.h"
#include "platform/serial_port.h"

namespace plat {

std::string SerialPortLinkFolder() {
    const char* folder = std::getenv(kSerialFolderVariable);
    return folder ? folder : "";
}

bool SetSerialPortLinkFolder(const char* unixFolder) {
    return unixFolder && setenv(kSerialFolderVariable, unixFolder, 1) == 0;
}

bool SerialPortsAreExclusive() { return true; }

}  // namespace plat
