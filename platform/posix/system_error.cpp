// The system's texts for error codes on POSIX.
#include <errno.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/system_error.h"

namespace plat {

std::string SystemErrorText(uint32_t code) {
    char buffer[256] = "";
    // The GNU strerror_r returns its text, which may not be the buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    std::string result = text && *text ? text : "error " + std::to_string(code);
    if (!result.empty()) result[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(result[0])));
    return result + " (" + std::to_string(code) + ")";
}

std::string SocketErrorText(int error) {
    switch (error) {
    case ECONNREFUSED: return "connection refused";
    case ETIMEDOUT: return "no answer (timed out)";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case EADDRNOTAVAIL: return "address not available";
    case ECONNRESET: return "connection reset";
    case EACCES: return "access denied";
    default: return SystemErrorText(static_cast<uint32_t>(error));
    }
}

}  // namespace plat
