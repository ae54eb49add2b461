// Helpers the POSIX serial port, named pipe and their test-support pieces
// share.
#pragma once

#include <sys/un.h>

#include <string>

namespace plat {

constexpr char kSerialFolderVariable[] = "QMX_SERIAL_DEVICES";

// Bytes that can be read without blocking (FIONREAD); -1 on failure.
int ReadableBytes(int fd);

bool PipeAddress(const std::string& path, sockaddr_un* address);
void SetBlocking(int fd);
// 1 when readable, 0 after the time-out, -1 on failure.
int WaitReadable(int fd, int timeoutMs);

}  // namespace plat
