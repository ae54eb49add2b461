/* The semihosting check program: at reset it prints three lines through
 * semihosting, then asks the debugger to open a host file and to run a host
 * command (both written into RAM by the test before the run; a debugger must
 * refuse both), keeps the results and parks in semihosting_done. */
#include <stdint.h>

#include "semihosting.h"

char semihosting_path[256];     /* a host file that exists */
char semihosting_command[256];  /* a host command that would leave a trace */
volatile int32_t semihosting_open_result = 0x5a5a;
volatile int32_t semihosting_system_result = 0x5a5a;

__attribute__((noinline)) void semihosting_done(void)
{
    __asm volatile("nop");
}

static uint32_t text_length(const char *text)
{
    uint32_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

int main(void)
{
    semihosting_write0("semihosting line 1 of 3\n");
    semihosting_write0("semihosting line 2 of 3\n");
    semihosting_write0("semihosting line 3 of 3\n");

    /* Mode 0 is "r"; the length leaves out the NUL. */
    const uint32_t open_block[3] = {(uint32_t)semihosting_path, 0u, text_length(semihosting_path)};
    semihosting_open_result = semihosting_call(SEMIHOSTING_SYS_OPEN, open_block);
    const uint32_t system_block[2] = {(uint32_t)semihosting_command, text_length(semihosting_command)};
    semihosting_system_result = semihosting_call(SEMIHOSTING_SYS_SYSTEM, system_block);

    for (;;) {
        semihosting_done();
    }
}
