/* The demo program with two threads, as a static ARM Linux program (no C
 * library): the first thread starts a second one with clone and then waits
 * in a loop of its own (wait_pass); the second runs the demo's loop (main.c),
 * so a breakpoint at demo_tick stops the program in the second thread. */
#include <stdint.h>

enum {
    SYS_EXIT = 1, SYS_CLONE = 120,
    CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
    CLONE_THREAD = 0x10000, CLONE_SYSVSEM = 0x40000,
};

volatile uint32_t wait_passes;
/* Room that a debugger may overwrite freely. */
volatile unsigned char spare_ram[8192];
static unsigned char second_stack[16384] __attribute__((aligned(16)));

int main(void);

__attribute__((noinline)) void wait_pass(void)
{
    wait_passes = wait_passes + 1;
}

/* The new thread begins on its own stack right after the system call, so
 * everything it does is in this one piece of assembly: main(), and should
 * that return, the end of the thread. */
static void start_second_thread(void)
{
    register long r0 __asm("r0") =
        CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    register long r1 __asm("r1") = (long)(second_stack + sizeof second_stack);
    register long r2 __asm("r2") = 0;
    register long r3 __asm("r3") = 0;
    register long r4 __asm("r4") = 0;
    register long r7 __asm("r7") = SYS_CLONE;
    __asm volatile("svc #0\n"
                   "cmp r0, #0\n"
                   "bne 1f\n"
                   "mov fp, #0\n"
                   "bl main\n"
                   "mov r7, %[exit]\n"
                   "svc #0\n"
                   "1:\n"
                   : "+r"(r0)
                   : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r7), [exit] "i"(SYS_EXIT)
                   : "memory", "cc");
}

__attribute__((noreturn, used)) void first_thread(void)
{
    start_second_thread();
    for (;;) {
        wait_pass();
    }
}

__attribute__((naked, noreturn, used)) void _start(void)
{
    __asm volatile("mov fp, #0\n"
                   "b first_thread\n");
}
