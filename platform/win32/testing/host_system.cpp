#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------- the host Unix system

#include "platform/host_system.h"

namespace plat {

std::string PathFromUnix(const char* unixPath) {
    // Wine's own export; absent on Windows, where there is no Unix system.
    using ToDosName = WCHAR*(CDECL*)(const char*);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto toDos = kernel ? reinterpret_cast<ToDosName>(
                              reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")))
                        : nullptr;
    if (!unixPath || !toDos) return std::string();
    WCHAR* wide = toDos(unixPath);
    if (!wide) return std::string();
    std::string result;
    int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
        result.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_ACP, 0, wide, -1, &result[0], size, nullptr, nullptr);
        result.resize(static_cast<size_t>(size - 1));
    }
    HeapFree(GetProcessHeap(), 0, wide);
    return result;
}

namespace {

// Wine 8 starts a Unix program (the helper scripts' /bin/sh) through a path
// of CreateProcess that resumes and closes a thread handle it never set: a
// stale value left on the stack below the caller. When that value is now
// the handle of one of this process's sockets or events, Wine closes it.
// Clearing the stack the call will use first makes the stale value 0.
__attribute__((noinline)) void ClearStackBelow() {
    volatile unsigned char below[32 * 1024];
    for (size_t i = 0; i < sizeof below; ++i) below[i] = 0;
}

}  // namespace

bool StartProcessOnSocket(const char* commandLine, SocketFd stdio) {
    if (!commandLine || stdio < 0) return false;
    std::vector<char> writable(commandLine, commandLine + std::strlen(commandLine) + 1);
    HANDLE socketHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<SOCKET>(stdio)));
    // Standard handles reach a Windows child only by inheritance; the flag is
    // taken back at once so later children do not get the socket too.
    SetHandleInformation(socketHandle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = socketHandle;
    si.hStdOutput = socketHandle;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    ClearStackBelow();
    BOOL started = CreateProcessA(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &si, &pi);
    SetHandleInformation(socketHandle, HANDLE_FLAG_INHERIT, 0);
    if (!started) return false;
    // Wine reports success with no handles for a Unix program.
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return true;
}

bool SetProcessEnvironment(const char* name, const char* value) {
    if (!name || !*name || std::strchr(name, '=')) return false;
    // "NAME=" removes the variable from the run-time library's copy; the
    // process's own block is kept the same for programs it starts.
    const std::string assignment = std::string(name) + "=" + (value ? value : "");
    if (_putenv(assignment.c_str()) != 0) return false;
    return SetEnvironmentVariableA(name, value) != 0 || !value;
}

}  // namespace plat
