// Named pipes for the pipe transport: the client end, used with plain
// blocking I/O and kept in a run-time library descriptor
// (platform/device_fd.h); and, for tests and tools, a server end.
//
// Windows: a named pipe, path "\\.\pipe\<name>", in byte mode.
// POSIX: the nearest local equivalent, a Unix-domain stream socket bound at
// the path. An instance is free when the listener's backlog has room; a path
// with no socket, or with a socket nobody listens on, is a pipe that does not
// exist. Peeking is FIONREAD plus a non-blocking MSG_PEEK that tells an empty
// connection from one the server has closed.
#pragma once

#include <memory>
#include <string>

namespace plat {

// Waits up to waitMs for a free instance of the pipe (a pipe that does not
// exist fails at once), opens it for reading and writing, sharing reads and
// writes, as an existing object, without overlapped I/O, and wraps it in a
// read-write descriptor. -1 on failure.
int PipeOpen(const char* path, int waitMs);

// The number of bytes that can be read without blocking; -1 when the pipe
// cannot be peeked (for instance because the server has closed it).
int PipePeekAvailable(int fd);

// One blocking read / write. The count, or -1 on failure.
int PipeRead(int fd, void* buffer, int length);
int PipeWrite(int fd, const void* data, int length);

// The server end of a pipe, one client at a time, for tests and tools.
class PipeServer {
public:
    // Creates the pipe "name" of this machine with room for maxInstances
    // clients (the first instance is created here). Null on failure, for
    // instance when the pipe exists already.
    static std::unique_ptr<PipeServer> Create(const std::string& name, int maxInstances = 1);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // The path clients open.
    const std::string& path() const;
    // Waits up to timeoutMs for a client on the instance. A client that came
    // before the call counts.
    bool Accept(int timeoutMs);
    // Up to length bytes: the count, 0 after the time-out, -1 when the client
    // has gone or the read failed.
    int Read(void* buffer, int length, int timeoutMs);
    bool WriteAll(const void* data, int length);
    // Closes the server's end of the connection. The client still reads what
    // it had not read yet, then finds the pipe closed.
    void CloseClient();

    struct Impl;

private:
    explicit PipeServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace plat
