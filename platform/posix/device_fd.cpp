// Device descriptors on POSIX: the device's own file descriptor.
#include <fcntl.h>
#include <unistd.h>

#include "platform/device_fd.h"

namespace plat {

bool DescriptorHasHandle(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

void DescriptorCancelIo(int) {}

void DescriptorClose(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace plat
