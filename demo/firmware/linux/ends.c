/* Two static ARM Linux programs (no C library) that end by themselves, for
 * the end of a program as a debugger sees it: a few passes of demo_tick,
 * then, built with DEMO_KILLED, the program kills itself with SIGKILL,
 * otherwise it exits with code 7. */
#include <stdint.h>

enum { SYS_GETPID = 20, SYS_KILL = 37, SYS_EXIT_GROUP = 248, SIGKILL = 9, EXIT_CODE = 7, PASSES = 3 };

volatile uint32_t tick_count;
/* Room that a debugger may overwrite freely. */
volatile unsigned char spare_ram[8192];

static long syscall2(long number, long a, long b)
{
    register long r0 __asm("r0") = a;
    register long r1 __asm("r1") = b;
    register long r7 __asm("r7") = number;
    __asm volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r7) : "memory");
    return r0;
}

__attribute__((noinline)) void demo_tick(void)
{
    tick_count = tick_count + 1;
}

__attribute__((noreturn, used)) void demo_end(void)
{
    for (int i = 0; i < PASSES; ++i) {
        demo_tick();
    }
#ifdef DEMO_KILLED
    syscall2(SYS_KILL, syscall2(SYS_GETPID, 0, 0), SIGKILL);
#endif
    for (;;) {
        syscall2(SYS_EXIT_GROUP, EXIT_CODE, 0);
    }
}

__attribute__((naked, noreturn, used)) void _start(void)
{
    __asm volatile("mov fp, #0\n"
                   "b demo_end\n");
}
