// The system's own words for an error, for messages a user can act on.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// The text of a system error code (GetLastError on Windows, errno on POSIX),
// without a line end or final full stop; "error N" when the system has none.
// Code page 936 on Windows.
std::string SystemErrorText(uint32_t code);

// A short text for a socket error code (WSAGetLastError, errno, SO_ERROR):
// "connection refused", "no answer (timed out)", ...; other codes as
// SystemErrorText gives them.
std::string SocketErrorText(int error);

}  // namespace plat
