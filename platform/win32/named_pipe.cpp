#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <string>

#include "platform/named_pipe.h"
#include "platform/sync.h"
#include "platform/win32/device_handle.h"

namespace plat {

// ---- named pipes

int PipeOpen(const char* path, int waitMs) {
    if (!path) return -1;
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(waitMs > 0 ? waitMs : 0);
    for (;;) {
        const uint64_t now = MonotonicMs();
        const DWORD wait = now >= deadline ? 1 : static_cast<DWORD>(deadline - now);
        // Fails at once for a pipe that does not exist.
        if (!WaitNamedPipeA(path, wait)) return -1;
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return WrapHandle(h);
        // Another client took the free instance first: wait for the next.
        if (GetLastError() != ERROR_PIPE_BUSY || MonotonicMs() >= deadline) return -1;
    }
}

int PipePeekAvailable(int fd) {
    HANDLE h = DescriptorHandle(fd);
    DWORD available = 0;
    if (h == INVALID_HANDLE_VALUE || !PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return -1;
    return ClampCount(available);
}

int PipeRead(int fd, void* buffer, int length) {
    HANDLE h = DescriptorHandle(fd);
    DWORD done = 0;
    if (h == INVALID_HANDLE_VALUE || length < 0 || !ReadFile(h, buffer, static_cast<DWORD>(length), &done, nullptr))
        return -1;
    return ClampCount(done);
}

int PipeWrite(int fd, const void* data, int length) {
    HANDLE h = DescriptorHandle(fd);
    DWORD done = 0;
    if (h == INVALID_HANDLE_VALUE || length < 0 || !WriteFile(h, data, static_cast<DWORD>(length), &done, nullptr))
        return -1;
    return ClampCount(done);
}

}  // namespace plat
