// The descriptor operations and the internal entry points behind the exports.
#pragma once

#include <cstdint>

#include "driver/qmx_driver.h"

// Part of the exports, kept in the core so tests can call them directly.
void FillDriverDescriptor(DriverDescriptor* descriptor);

int32_t QMX_CDECL OpenSession(SessionParams* params);
int32_t QMX_CDECL CloseSession();
int32_t QMX_CDECL ReadMemoryBlocks(MemoryBlock* first);
int32_t QMX_CDECL WriteMemoryBlocks(MemoryBlock* first);
int32_t QMX_CDECL ReadRegisters(const uint32_t* numbers, uint32_t* values, uint32_t count);
int32_t QMX_CDECL WriteRegister(const uint32_t* number, const uint32_t* value);
int32_t QMX_CDECL SetBreakpoint(uint32_t address, uint32_t hostValue, uint32_t* placed);
int32_t QMX_CDECL ClearBreakpoint(uint32_t address);
int32_t QMX_CDECL RunTarget();
int32_t QMX_CDECL ControlTarget(int32_t subCode, const char* text, char* reply);
void QMX_CDECL EditSettings(char* settingsBuffer);
const char* QMX_CDECL GetErrorText(int32_t code);
int32_t QMX_CDECL NoOperation();
void QMX_CDECL EmptyOperation();
