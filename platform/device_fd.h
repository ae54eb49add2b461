// Run-time library descriptors that stand for an operating-system handle:
// the serial port and the pipe of the transports are kept in such a
// descriptor, and closing it closes the device.
//
// Windows: a descriptor of the C run-time made with _open_osfhandle; the
// handle behind it is _get_osfhandle's.
// POSIX: the device's own file descriptor.
#pragma once

namespace plat {

// True when a valid handle stands behind the descriptor.
bool DescriptorHasHandle(int fd);

// Cancels I/O pending on the handle behind the descriptor, whichever thread
// started it (Windows: CancelIoEx). POSIX: nothing is ever pending on the
// descriptor itself (reads do not block, and the serial port's event wait
// belongs to CommEventWait), so this does nothing.
void DescriptorCancelIo(int fd);

// Closes the descriptor and with it the handle. Negative descriptors are
// ignored.
void DescriptorClose(int fd);

}  // namespace plat
