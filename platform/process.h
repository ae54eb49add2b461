// Starting programs from a command line, and the processes behind them.
//
// Windows semantics are the reference: the command line is one text (code
// page 936, handed to CreateProcessW), the program is its first token (an
// unquoted path with blanks is resolved by trying successively longer
// blank-separated prefixes), the child gets the caller's start-up
// information, environment and current folder, and no handles are
// inherited. On POSIX the line is split with the same quoting rules and
// started with posix_spawn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace plat {

// Why the platform refused to start a program.
struct StartFailure {
    bool notFound = false;  // no such program (or folder on its path)
    uint32_t code = 0;      // the system's error code
    std::string text;       // the system's text for it (system_error.h)
};

struct ProcessRecord;

// A started process: its handle (signalled when the process has ended, for
// WaitOne), its id, and the two ways to make it end. Move-only; dropping it
// releases the handle, never the process.
class Process {
public:
    Process();
    ~Process();
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    explicit operator bool() const { return static_cast<bool>(handle_); }
    const Handle& handle() const { return handle_; }
    uint32_t id() const { return id_; }
    bool Ended() const { return handle_ && WaitOne(handle_, 0) == 0; }
    // The exit code of an ended process.
    bool ExitCode(uint32_t* exitCode) const;
    // Asks the process to end where the system can ask a program without a
    // window to close (POSIX: SIGTERM). Windows programs are asked through
    // their window instead, so this is false there.
    bool AskToEnd() const;
    // Ends the process at once (TerminateProcess, SIGKILL); false when it had
    // ended already or the system refused.
    bool Terminate() const;
    void Close();

private:
    friend Process StartProcess(const char* commandLine, StartFailure* failure);
    Handle handle_;
    uint32_t id_ = 0;
    std::shared_ptr<ProcessRecord> record_;
};

// Starts the program; an empty Process when the platform refused (the
// reason in *failure when given).
Process StartProcess(const char* commandLine, StartFailure* failure = nullptr);

// The exit code of an ended process (its handle).
bool GetProcessExitCode(const Handle& process, uint32_t* exitCode);

uint32_t CurrentProcessId();

// The process that listens for TCP connections on the IPv4 address (network
// byte order) and port: bound to exactly that address, or to any address
// when the address is one of this machine's. False when none does, and when
// the system does not tell who owns its sockets.
bool ListeningProcessId(uint32_t addrNetworkOrder, uint16_t port, uint32_t* processId);

}  // namespace plat
