// Stands in for the J-Link GDB Server: opens its window, records its command
// line and ends when the window gets the system close command (or, where
// windows of other processes cannot be reached, when "stop.txt" appears).
#include "platform/sync.h"
#include "platform/window.h"
#include "tests/tools/standins/record.h"

int main(int argc, char** argv) {
    auto window = plat::HostWindow::Create("SEGGER J-Link GDB Server V7.94e - Terminal output", {});
    if (!window) return 2;
    standin::RecordCommandLine(argc, argv);
    const uint64_t giveUp = plat::MonotonicMs() + 300000;
    while (!window->closed() && !plat::PathExists(standin::Beside("stop.txt").c_str()) &&
           plat::MonotonicMs() < giveUp)
        plat::SleepMs(50);
    standin::WriteWhole("ended.txt", window->closed() ? "closed\n" : "stopped\n");
    return 0;
}
