/* The demo program: a loop that visibly changes a few named variables, with
 * functions that are never inlined so a debugger can break on them. */
#include <stdint.h>

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#include "semihosting.h"
#define DEMO_SEMIHOSTING 1
#endif

/* Read and written by the debugger as well, hence volatile. */
volatile uint32_t tick_count;          /* one more on every pass of the loop */
volatile uint32_t compute_result;      /* last value of demo_compute() */
volatile uint32_t demo_running = 1;    /* clear it from the debugger to park the loop */
char message[32] = "Hello from QMX demo";
/* A RAM area that memory benchmarks may overwrite freely. */
volatile uint8_t scratch_buffer[1024];
/* Set it from the debugger: the loop prints the greeting once through
 * semihosting (Cortex-M builds only) and clears it. */
volatile uint32_t demo_say;

__attribute__((noinline)) void demo_tick(void)
{
    tick_count = tick_count + 1;
}

/* A little arithmetic so that stepping shows registers change. */
__attribute__((noinline)) uint32_t demo_compute(uint32_t seed)
{
    uint32_t value = seed;
    for (int i = 0; i < 8; ++i) {
        value = value * 1664525u + 1013904223u;
        value ^= value >> 13;
    }
    return value;
}

__attribute__((noinline)) void demo_idle(void)
{
    __asm volatile("nop");
}

__attribute__((noinline)) void demo_greet(void)
{
    demo_say = 0;
#ifdef DEMO_SEMIHOSTING
    semihosting_write0("Hello from the demo firmware, through semihosting\n");
#endif
}

int main(void)
{
    for (;;) {
        if (demo_say) {
            demo_greet();
        }
        if (demo_running) {
            demo_tick();
            compute_result = demo_compute(tick_count);
            scratch_buffer[tick_count & 1023u] = (uint8_t)compute_result;
        } else {
            demo_idle();
        }
    }
}
