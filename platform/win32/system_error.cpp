// The system's texts for error codes on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "platform/system_error.h"
#include "platform/win32/cp936.h"

namespace plat {

// Turns Windows and Winsock error codes into readable text. Common connection errors get fixed
// phrases; other codes get the system's own message followed by the number.
std::string SystemErrorText(uint32_t code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, hence the pointer's address as argument and LocalFree
    // below. Inserts such as %1 stay as they are, since no arguments are passed.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text(buffer ? buffer : L"", buffer ? n : 0);
    if (buffer) LocalFree(buffer);
    // System messages usually end in a full stop and a line break; on an English system code 5
    // becomes "Access is denied (5)".
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    // Also reached for a code the system has no message for.
    if (text.empty()) return "error " + std::to_string(code);
    return NarrowToCp936(text) + " (" + std::to_string(code) + ")";
}

std::string SocketErrorText(int error) {
    switch (error) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "no answer (timed out)";
    case WSAEHOSTUNREACH: return "host unreachable";
    case WSAENETUNREACH: return "network unreachable";
    case WSAEADDRNOTAVAIL: return "address not available";
    case WSAECONNRESET: return "connection reset";
    case WSAEACCES: return "access denied";
    default: return SystemErrorText(static_cast<uint32_t>(error));
    }
}

}  // namespace plat
