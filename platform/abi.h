// Calling convention and export markers of the host boundary. The host calls
// every operation with the platform's default C convention (caller pops).
#pragma once

#if defined(_WIN32)
#define QMX_CDECL __cdecl
#define QMX_EXPORT extern "C" __declspec(dllexport)
#else
#define QMX_CDECL
#define QMX_EXPORT extern "C" __attribute__((visibility("default")))
#endif
