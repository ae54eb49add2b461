// The remote debug interface through which the driver reaches the debug
// server, and its argument records. Every field is 32 bits wide in the
// shipped library.
#pragma once

#include <cstdint>
#include <vector>

constexpr int32_t RDP_NO_THREAD = 42000;   // no thread known
constexpr int32_t RDP_ALL_THREADS = -1;    // resume all threads

// Kinds of CRDP::Command.
constexpr uint32_t RDP_CMD_CURRENT_THREAD = 0;
constexpr uint32_t RDP_CMD_THREAD_ALIVE = 1;
constexpr uint32_t RDP_CMD_THREAD_LIST = 2;
constexpr uint32_t RDP_CMD_SECTION_OFFSETS = 3;
constexpr uint32_t RDP_CMD_SET_THREAD = 4;
constexpr uint32_t RDP_CMD_LIBRARY_ADDRESS = 5;
constexpr uint32_t RDP_CMD_MONITOR = 6;

// The reply buffer of RDP_CMD_MONITOR.
constexpr int RDP_MONITOR_OUTPUT_SIZE = 1024;

struct RdpMemBlock {
    uint32_t address;
    uint8_t* buffer;   // destination of a read, source of a write
    int32_t length;
};

struct RdpRegFetch {
    const uint32_t* numbers;
    uint32_t* values;
    uint32_t count;
};

struct RdpRegStore {
    uint32_t number;
    uint32_t value;
};

struct RdpBreakpoint {
    uint32_t address;
    int32_t length;       // callers use 4; at most 16
    uint8_t saved[16];    // memory found at the address when planted by writing memory
};
static_assert(sizeof(RdpBreakpoint) == 24, "RdpBreakpoint is 24 bytes");

struct RdpRunRequest {
    int32_t currentThread;   // RDP_NO_THREAD when none is known
    int32_t resumeThread;    // RDP_ALL_THREADS for all
    int32_t signal;          // 0 for none
    int32_t ended;           // out: 1 when the target exited (or no stop reply)
    int32_t stopThread;      // out: -1 when the stop reply names none
    int32_t stopSignal;      // out: 0 when the stop reply gives none
};

struct RdpSectionOffsets {
    uint32_t text;
    uint32_t data;
    uint32_t bss;
};

struct RdpLibraryQuery {
    char name[260];
    uint32_t codeAddress;
    uint32_t dataAddress;
};
static_assert(sizeof(RdpLibraryQuery) == 268, "RdpLibraryQuery is 268 bytes");

// The caller-owned growable array of RDP_CMD_THREAD_LIST; the operation only
// appends.
using RdpThreadList = std::vector<int32_t>;

class CRDP {
public:
    virtual ~CRDP() = default;
    virtual int Open(int reserved) = 0;
    virtual int Close() = 0;
    virtual int ReadMem(const RdpMemBlock* block) = 0;
    virtual int WriteMem(const RdpMemBlock* block) = 0;
    virtual int FetchReg(const RdpRegFetch* request) = 0;
    virtual int StoreReg(const RdpRegStore* request) = 0;
    virtual int InsertBP(RdpBreakpoint* breakpoint) = 0;
    virtual int RemoveBP(const RdpBreakpoint* breakpoint) = 0;
    virtual int Execute(RdpRunRequest* request) = 0;
    virtual int Step(RdpRunRequest* request) = 0;
    virtual int Halt() = 0;
    // argument: a pointer or a thread number, as the kind says.
    virtual int Command(uint32_t kind, uintptr_t argument, char* output) = 0;
};
