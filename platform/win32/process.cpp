// Starting programs on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <cstring>
#include <vector>

#include "platform/process.h"

namespace plat {

// ---------------------------------------------------------------- processes

class ProcessHandle : public Handle {
public:
    explicit ProcessHandle(void* h) : Handle(h) {}
};

Handle StartProcess(const char* commandLine) {
    // CreateProcessA may write into the command line.
    std::vector<char> writable(commandLine, commandLine + std::strlen(commandLine) + 1);
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return Handle();
    CloseHandle(pi.hThread);
    return ProcessHandle(pi.hProcess);
}

bool GetProcessExitCode(const Handle& process, uint32_t* exitCode) {
    DWORD code = 0;
    if (!process || !GetExitCodeProcess(static_cast<HANDLE>(process.raw()), &code)) return false;
    *exitCode = code;
    return true;
}

}  // namespace plat
