/* ARM semihosting on the M profile: "bkpt 0xab" with the operation in r0 and
 * its argument block in r1; the result comes back in r0. The debugger (or the
 * GDB server on its behalf) carries the call out. Without one that does, the
 * instruction stops the core like any other breakpoint, so these are called
 * only when a debugger asks for them. */
#ifndef DEMO_SEMIHOSTING_H
#define DEMO_SEMIHOSTING_H

#include <stdint.h>

#define SEMIHOSTING_SYS_OPEN 0x01u
#define SEMIHOSTING_SYS_WRITE0 0x04u
#define SEMIHOSTING_SYS_SYSTEM 0x12u

static inline int32_t semihosting_call(uint32_t operation, const void *argument)
{
    register uint32_t r0 __asm("r0") = operation;
    register const void *r1 __asm("r1") = argument;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return (int32_t)r0;
}

/* A NUL-terminated text to the debugger's console. */
static inline void semihosting_write0(const char *text)
{
    semihosting_call(SEMIHOSTING_SYS_WRITE0, text);
}

#endif
