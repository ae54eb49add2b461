// Reaching the machine's own Unix system from either build: the native Linux
// build is on it, and the Windows build runs on it under Wine. Test fixtures
// and tools use this to run Unix programs (QEMU, shell scripts) and to open
// files named by Unix paths, such as the build folders.
#pragma once

#include <string>

#include "platform/net.h"

namespace plat {

// The name by which this process opens the file that the Unix system calls
// `unixPath`: the same text natively, the DOS name (for example
// Z:\work\file) in a Windows program under Wine. Empty when there is no such
// name (Windows without Wine).
std::string PathFromUnix(const char* unixPath);

// Starts a program with its standard input and output on `stdio`, one end of
// a connected stream socket; standard error stays the caller's, and no other
// handle or descriptor is passed on. The caller keeps (and later closes) its
// own copy of `stdio`. False when the platform refused to start it.
//
// A socket rather than pipes because under Wine the program may be a Unix
// program (the first token then names it by its DOS path, see PathFromUnix):
// Wine passes a socket on to such a child as its descriptors, which it cannot
// do with its own pipes, and it gives no process handle for it. The socket is
// therefore the only link to the child; its far end reaching its end tells
// that the child (and whatever inherited the descriptors) has ended. Under
// Wine the child's descriptors are non-blocking, as Wine keeps every socket.
bool StartProcessOnSocket(const char* commandLine, SocketFd stdio);

// Sets (value not null) or removes a variable of this process's
// environment, as its C run-time library reads it; false when refused.
bool SetProcessEnvironment(const char* name, const char* value);

}  // namespace plat
