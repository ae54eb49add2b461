// Helpers the Windows serial port, named pipe and their test-support pieces
// share: the handle behind a run-time library descriptor and overlapped
// transfers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

namespace plat {

HANDLE DescriptorHandle(int fd);

// The descriptor that owns the handle from now on; the handle is closed when
// it cannot be wrapped.
int WrapHandle(HANDLE h);

bool RunningUnderWine();

int ClampCount(DWORD n);

// One overlapped transfer with its own auto-reset event, waited for when it
// is pending. The count or -1.
int OverlappedTransfer(HANDLE h, bool write, void* buffer, DWORD length);

// The bytes in a serial port's input queue (clearing a line error); -1 on failure.
int QueuedInput(HANDLE h);

}  // namespace plat
