#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// <windows.h> maps GetProfileString to a system call; plat:: has its own.
#undef GetProfileString

// ---------------------------------------------------------------- process figures

#include <tlhelp32.h>
// Version 2 of the process-status calls lives in kernel32 itself.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>

#include <cstring>
#include <vector>

#include "platform/process_stats.h"

namespace {

uint64_t FileTimeUnits(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Wine answers GetProcessTimes in the 10 ms clock ticks of Linux, far
// coarser than one operation of the driver. A 32-bit Wine program is a
// Linux process whose code may call the Linux kernel itself, so under Wine
// on Linux the kernel's own process clock (nanoseconds, all threads) is
// asked directly.
bool UnderWineOnLinux() {
    using HostVersion = void(CDECL*)(const char**, const char**);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto hostVersion = ntdll ? reinterpret_cast<HostVersion>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_host_version")))
                             : nullptr;
    if (!hostVersion) return false;
    const char* system = nullptr;
    const char* release = nullptr;
    hostVersion(&system, &release);
    return system && std::strcmp(system, "Linux") == 0;
}

bool LinuxProcessCpuUs(uint64_t* us) {
#if defined(__i386__)
    constexpr long kClockGettime = 265;  // the i386 system call
    constexpr long kProcessCpuClock = 2;  // CLOCK_PROCESS_CPUTIME_ID
    int32_t used[2] = {0, 0};              // the 32-bit struct timespec
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(kClockGettime), "b"(kProcessCpuClock), "c"(used) : "memory");
    if (result != 0 || used[0] < 0 || used[1] < 0) return false;
    *us = static_cast<uint64_t>(used[0]) * 1000000u + static_cast<uint64_t>(used[1]) / 1000u;
    return true;
#else
    (void)us;
    return false;
#endif
}

}  // namespace

namespace plat {

namespace {

// One entry of the system's extended handle list (information class 64 of
// NtQuerySystemInformation, the same on every Windows since XP and in Wine).
struct HandleEntry {
    void* object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
};

struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};

using QuerySystemInformationFn = LONG(WINAPI*)(ULONG infoClass, void* info, ULONG length, ULONG* returned);

// This process's entries of the system's handle list; 0 when it cannot be
// had.
int HandlesInSystemList() {
    constexpr ULONG kExtendedHandleInformation = 64;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = ntdll ? reinterpret_cast<QuerySystemInformationFn>(
                             reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")))
                       : nullptr;
    if (!query) return 0;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ULONG returned = 0;
        const LONG status = query(kExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &returned);
        if (status == 0) break;
        if (status != kInfoLengthMismatch || buffer.size() >= (size_t{1} << 28)) return 0;
        buffer.resize(buffer.size() * 2);
    }
    const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
    const ULONG_PTR self = GetCurrentProcessId();
    int count = 0;
    for (ULONG_PTR i = 0; i < list->count; ++i)
        if (list->entries[i].processId == self) ++count;
    return count;
}

}  // namespace

int ThreadCountOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    return count;
}

int HandleCountOfThisProcess() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return static_cast<int>(count);
    // Wine answers 0 here; its handle list is exact.
    return HandlesInSystemList();
}

bool RunThisProcessOnOneCpu() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return false;
    // The lowest CPU the process may use.
    const DWORD_PTR one = process & (~process + 1);
    return SetProcessAffinityMask(GetCurrentProcess(), one) != FALSE;
}

uint64_t ResidentBytesOfThisProcess() {
    PROCESS_MEMORY_COUNTERS counters;
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
}

uint64_t CpuUsOfThisProcess() {
    uint64_t us;
    if (UnderWineOnLinux() && LinuxProcessCpuUs(&us)) return us;
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return (FileTimeUnits(kernel) + FileTimeUnits(user)) / 10;  // 100 ns units
}

}  // namespace plat
