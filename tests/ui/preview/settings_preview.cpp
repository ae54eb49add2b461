// Opens the settings window through the driver library, as the host does,
// and prints the text it hands back. For looking at the sheet:
//   settings_preview [settings text]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/qmx_driver.h"
#include "platform/library.h"

int main(int argc, char** argv) {
    plat::LoadedLibrary driver;
    if (!driver.Open(plat::ExecutableDirectory() + "\\" + plat::kDriverLibraryName)) {
        std::fprintf(stderr, "%s\n", driver.Error().c_str());
        return 1;
    }
    auto getQmx = reinterpret_cast<GetQMXFn>(driver.Symbol("GetQMX"));
    if (!getQmx) return 1;
    DriverDescriptor descriptor{};
    getQmx(&descriptor);
    std::string text = argc > 1 ? argv[1]
                                : "[main]\r\ngsaddr=localhost:2331\r\ngspath=C:\\SEGGER\\JLink\\JLinkGDBServer.exe\r\n"
                                  "iftype=SWD\r\ninitpath=C:\\Work\\gdbinit.jlink\r\nusejflash=1\r\n"
                                  "jflashpath=C:\\SEGGER\\JLink\\JFlashARM.exe\r\njflashfile=C:\\Work\\board.jflash\r\n";
    std::vector<char> buffer(4096, '\0');
    std::strncpy(buffer.data(), text.c_str(), buffer.size() - 1);
    descriptor.editSettings(buffer.data());
    std::printf("%s", buffer.data());
    return 0;
}
