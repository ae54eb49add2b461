// Run-time library descriptors that stand for a Windows handle.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

#include <fcntl.h>
#include <io.h>

#include <climits>

#include "platform/device_fd.h"
#include "platform/win32/device_handle.h"

namespace plat {

HANDLE DescriptorHandle(int fd) {
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The descriptor that owns the handle from now on; the handle is closed when
// it cannot be wrapped.
int WrapHandle(HANDLE h) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

bool RunningUnderWine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version");
    }();
    return wine;
}

int ClampCount(DWORD n) { return n > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// One overlapped transfer with its own auto-reset event, waited for when it
// is pending. The count or -1.
int OverlappedTransfer(HANDLE h, bool write, void* buffer, DWORD length) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!ov.hEvent) return -1;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(h, buffer, length, &done, &ov) : ReadFile(h, buffer, length, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return ok ? ClampCount(done) : -1;
}

bool DescriptorHasHandle(int fd) { return DescriptorHandle(fd) != INVALID_HANDLE_VALUE; }

void DescriptorCancelIo(int fd) {
    HANDLE h = DescriptorHandle(fd);
    if (h != INVALID_HANDLE_VALUE) CancelIoEx(h, nullptr);
}

void DescriptorClose(int fd) {
    if (fd >= 0) _close(fd);
}

}  // namespace plat
