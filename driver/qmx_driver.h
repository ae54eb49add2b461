// The host boundary: the driver descriptor, the host records and the result
// codes. Every integer and pointer that crosses it is 32 bits wide in the
// shipped (32-bit Windows) library; the native build keeps the same fields
// with pointer-sized slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/abi.h"

// ---------------------------------------------------------------- result codes

constexpr int32_t QMX_OK = 0;
constexpr int32_t QMX_ERR_UNKNOWN = 9;            // "Unknown Error.\n": no session
constexpr int32_t QMX_ERR_INIT = 128;             // "Init Error.\n"
constexpr int32_t QMX_ERR_UNABLE_TO_INIT = 129;   // "Unable to Initialize.\n"
constexpr int32_t QMX_ERR_NO_SUCH_BP = 145;       // no text
constexpr int32_t QMX_ERR_SET_BP = 148;           // "Can't Set Point.\n"
constexpr int32_t QMX_ERR_BAD_CONFIG = 151;       // "Bad Config Data.\n"
constexpr int32_t QMX_ERR_BUSY = 172;             // "Busy.\n"
constexpr int32_t QMX_ERR_MEM_READ = 259;         // text only
constexpr int32_t QMX_ERR_MEM_WRITE = 260;        // text only
constexpr int32_t QMX_ERR_NO_MONITOR = 262;       // no text
constexpr int32_t QMX_ERR_REG_READ = 263;
constexpr int32_t QMX_ERR_REG_WRITE = 264;
constexpr int32_t QMX_ERR_CLEAR_BP = 265;
constexpr int32_t QMX_ERR_EXECUTE = 266;
constexpr int32_t QMX_ERR_STEP = 267;
constexpr int32_t QMX_ERR_CONNECT = 276;          // "Can not Connect to gdbserver.\n"
constexpr int32_t QMX_ERR_FLASH = 277;            // the last flash run's text
constexpr int32_t QMX_ERR_INIT_COMMAND = 278;     // "Remote Command Run Error.\n"

constexpr int32_t QMX_INTERFACE_VERSION = 100;

// ControlTarget sub-codes.
constexpr int32_t QMX_CONTROL_HALT = 1;
constexpr int32_t QMX_CONTROL_STEP = 2;
constexpr int32_t QMX_CONTROL_MONITOR = 8;

// ---------------------------------------------------------------- host records

struct SessionParams {
    uint8_t unused[0x18];
    const char* settingsText;  // offset 0x18: the NUL-terminated settings text
};

struct MemoryBlock {
    uint32_t unused;           // 0x00, not read
    uint32_t address;          // 0x04
    uint8_t* buffer;           // 0x08
    uint32_t count;            // 0x0C, 0 = skipped
    MemoryBlock* next;         // 0x10
};

using OpenSessionFn = int32_t(QMX_CDECL*)(SessionParams* params);
using CloseSessionFn = int32_t(QMX_CDECL*)();
using MemoryBlocksFn = int32_t(QMX_CDECL*)(MemoryBlock* first);
using ReadRegistersFn = int32_t(QMX_CDECL*)(const uint32_t* numbers, uint32_t* values, uint32_t count);
using WriteRegisterFn = int32_t(QMX_CDECL*)(const uint32_t* number, const uint32_t* value);
using SetBreakpointFn = int32_t(QMX_CDECL*)(uint32_t address, uint32_t hostValue, uint32_t* placed);
using ClearBreakpointFn = int32_t(QMX_CDECL*)(uint32_t address);
using NoOperationFn = int32_t(QMX_CDECL*)();
using RunTargetFn = int32_t(QMX_CDECL*)();
using EditSettingsFn = void(QMX_CDECL*)(char* settingsBuffer);
using ControlTargetFn = int32_t(QMX_CDECL*)(int32_t subCode, const char* text, char* reply);
using GetErrorTextFn = const char*(QMX_CDECL*)(int32_t code);
using EmptyOperationFn = void(QMX_CDECL*)();

constexpr size_t QMX_DESCRIPTION_AREA = 256;

struct DriverDescriptor {
    char description[QMX_DESCRIPTION_AREA];  // 0x000
    OpenSessionFn openSession;               // 0x100
    CloseSessionFn closeSession;             // 0x104
    MemoryBlocksFn readMemoryBlocks;         // 0x108
    MemoryBlocksFn writeMemoryBlocks;        // 0x10C
    ReadRegistersFn readRegisters;           // 0x110
    WriteRegisterFn writeRegister;           // 0x114
    SetBreakpointFn setBreakpoint;           // 0x118
    ClearBreakpointFn clearBreakpoint;       // 0x11C
    NoOperationFn noOperation1;              // 0x120
    NoOperationFn noOperation2;              // 0x124
    RunTargetFn runTarget;                   // 0x128
    NoOperationFn noOperation3;              // 0x12C
    EditSettingsFn editSettings;             // 0x130
    ControlTargetFn controlTarget;           // 0x134
    GetErrorTextFn getErrorText;             // 0x138
    EmptyOperationFn emptyOperation;         // 0x13C
    void* editorWindow;                      // 0x140, host: editor window or 0
    uintptr_t hostValue1;                    // 0x144, host, unused
    uintptr_t hostValue2;                    // 0x148, host, unused
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(offsetof(SessionParams, settingsText) == 0x18, "SessionParams layout");
static_assert(offsetof(MemoryBlock, address) == 0x04 && offsetof(MemoryBlock, buffer) == 0x08 &&
                  offsetof(MemoryBlock, count) == 0x0C && offsetof(MemoryBlock, next) == 0x10,
              "MemoryBlock layout");
static_assert(offsetof(DriverDescriptor, openSession) == 0x100, "descriptor layout");
static_assert(offsetof(DriverDescriptor, noOperation1) == 0x120, "descriptor layout");
static_assert(offsetof(DriverDescriptor, runTarget) == 0x128, "descriptor layout");
static_assert(offsetof(DriverDescriptor, emptyOperation) == 0x13C, "descriptor layout");
static_assert(offsetof(DriverDescriptor, editorWindow) == 0x140, "descriptor layout");
static_assert(offsetof(DriverDescriptor, hostValue2) == 0x148, "descriptor layout");
static_assert(sizeof(DriverDescriptor) == 0x14C, "descriptor layout");
#endif

// The exported entry points.
using GetQMXFn = void(QMX_CDECL*)(DriverDescriptor* descriptor);
using GetQMXVersionFn = int32_t(QMX_CDECL*)();

extern "C" {
void QMX_CDECL GetQMX(DriverDescriptor* descriptor);
int32_t QMX_CDECL GetQMXVersion();
}
