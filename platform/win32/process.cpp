// Starting programs on Windows, and the processes behind listening sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/win32/cp936.h"

namespace plat {

// ---------------------------------------------------------------- processes

struct ProcessRecord {};

namespace {

class ProcessHandle : public Handle {
public:
    explicit ProcessHandle(void* h) : Handle(h) {}
};

HANDLE Raw(const Handle& h) { return static_cast<HANDLE>(h.raw()); }

}  // namespace

// Defined here, where ProcessRecord is a complete type.
Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

// Forgets the process without ending it; Terminate does that.
void Process::Close() {
    handle_.Close();
    id_ = 0;
    record_.reset();
}

bool Process::ExitCode(uint32_t* exitCode) const { return GetProcessExitCode(handle_, exitCode); }

// Sends no request to the process, and false tells the caller so.
bool Process::AskToEnd() const { return false; }

bool Process::Terminate() const {
    if (!handle_ || Ended()) return false;
    // The program gets exit code 1. Windows may return before the process is fully gone, and the
    // call fails if the process ended after the test above.
    return TerminateProcess(Raw(handle_), 1) != 0;
}

// On failure the returned Process is still in its default state, and *failure is filled if the
// caller passed one. On success *failure is not touched.
Process StartProcess(const char* commandLine, StartFailure* failure) {
    Process started;
    // CreateProcessW may write into the command line.
    std::wstring writable = commandLine ? WidenCp936(commandLine) : std::wstring();
    writable.push_back(L'\0');
    STARTUPINFOW si;
    // The new program starts with this process's own startup settings, such as the window's show
    // state.
    GetStartupInfoW(&si);
    PROCESS_INFORMATION pi{};
    if (!commandLine || !*commandLine ||
        !CreateProcessW(nullptr, &writable[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        // Read before any other call can change the last error. A null or empty command line never
        // reaches CreateProcessW, so it is reported as a file not found.
        const DWORD error = commandLine && *commandLine ? GetLastError() : ERROR_FILE_NOT_FOUND;
        if (failure) {
            failure->code = error;
            failure->notFound = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            failure->text = SystemErrorText(error);
        }
        return started;
    }
    // Only the process handle is kept. Closing the thread handle does not stop the thread.
    CloseHandle(pi.hThread);
    started.handle_ = ProcessHandle(pi.hProcess);
    started.id_ = pi.dwProcessId;
    return started;
}

// True means that a code was read, not that the process has ended: for a running process Windows
// gives STILL_ACTIVE (259).
bool GetProcessExitCode(const Handle& process, uint32_t* exitCode) {
    DWORD code = 0;
    if (!process || !GetExitCodeProcess(Raw(process), &code)) return false;
    *exitCode = code;
    return true;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

// ---------------------------------------------------------------- listeners

namespace {

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// Loaded when first needed, so that the library imports nothing more and a
// system without it simply cannot tell.
GetExtendedTcpTableFn TcpTableFunction() {
    // Runs once, and a failed lookup is remembered too. The module stays loaded because the
    // returned pointer leads into it.
    static const GetExtendedTcpTableFn function = [] {
        HMODULE module = LoadLibraryW(L"iphlpapi.dll");
        return module ? reinterpret_cast<GetExtendedTcpTableFn>(
                            reinterpret_cast<void*>(GetProcAddress(module, "GetExtendedTcpTable")))
                      : nullptr;
    }();
    return function;
}

// The first call with an empty vector only learns the size: if 1200 bytes are needed, 5296 are
// allocated and the call is repeated. The table can outgrow even that between calls, hence the
// bounded retries. The vector ends up larger than the data, so readers must go by dwNumEntries.
bool TcpTable(ULONG family, std::vector<char>* table) {
    GetExtendedTcpTableFn get = TcpTableFunction();
    if (!get) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(table->size());
        const DWORD result = get(table->empty() ? nullptr : table->data(), &size, FALSE, family,
                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR) return true;
        if (result != ERROR_INSUFFICIENT_BUFFER) return false;
        table->assign(size + 4096, 0);  // room for sockets opened meanwhile
    }
    return false;
}

// An address of this machine can be bound to.
bool IsLocalAddress(uint32_t addrNetworkOrder) {
    if ((ntohl(addrNetworkOrder) >> 24) == 127) return true;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addrNetworkOrder;
    // The port is still 0, so the system picks a free one and a port already in use cannot spoil
    // the test.
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return bound;
}

}  // namespace

// Looks for a listener on the exact IPv4 address, then on the IPv4 wildcard, then on the IPv6 one.
// *processId is written only when the result is true.
bool ListeningProcessId(uint32_t addrNetworkOrder, uint16_t port, uint32_t* processId) {
    const uint16_t portNetworkOrder = htons(port);
    std::vector<char> table;
    if (TcpTable(AF_INET, &table)) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        uint32_t onAny = 0;
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            // Only the low 16 bits of dwLocalPort hold the port, in network order, so the rest is
            // cut off before comparing.
            if (static_cast<uint16_t>(row.dwLocalPort) != portNetworkOrder || row.dwOwningPid == 0) continue;
            if (row.dwLocalAddr == addrNetworkOrder) {
                *processId = row.dwOwningPid;
                return true;
            }
            // Only remembered, because a row for the exact address may still follow and takes
            // precedence.
            if (row.dwLocalAddr == INADDR_ANY && !onAny) onAny = row.dwOwningPid;
        }
        // A wildcard row matches on port alone. Without this test, another machine's address would
        // be credited to a local process that listens on the same port.
        if (onAny && IsLocalAddress(addrNetworkOrder)) {
            *processId = onAny;
            return true;
        }
    }
    // A dual-stack socket on the IPv6 "any" address takes IPv4 connections too.
    table.clear();
    if (!TcpTable(AF_INET6, &table) || !IsLocalAddress(addrNetworkOrder)) return false;
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    static const UCHAR kAny[16] = {};
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (static_cast<uint16_t>(row.dwLocalPort) != portNetworkOrder || row.dwOwningPid == 0) continue;
        // Listeners on a specific IPv6 address, such as ::1, are passed over.
        if (std::memcmp(row.ucLocalAddr, kAny, sizeof kAny) != 0) continue;
        *processId = row.dwOwningPid;
        return true;
    }
    return false;
}

}  // namespace plat
