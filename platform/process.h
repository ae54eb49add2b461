// Starting programs from a command line.
//
// Windows semantics are the reference: the command line is one text, the
// program is its first token (an unquoted path with blanks is resolved by
// trying successively longer blank-separated prefixes), the child gets the
// caller's start-up information, environment and current folder, and no
// handles are inherited. On POSIX the line is split with the same quoting
// rules and started with posix_spawn.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace plat {

// Starts the program; an empty handle when the platform refused. The handle
// is signalled when the process has ended. Callers that do not want the
// process simply drop (close) the handle.
Handle StartProcess(const char* commandLine);

// The exit code of an ended process.
bool GetProcessExitCode(const Handle& process, uint32_t* exitCode);

}  // namespace plat
