/* Entry of the demo program as a static ARM Linux program (no C library):
 * the same loop as on the boards. main() never returns; should it, the
 * program exits through the kernel. */
__attribute__((naked, noreturn, used)) void _start(void)
{
    __asm volatile("mov fp, #0\n"
                   "bl main\n"
                   "mov r7, #1\n"  /* exit */
                   "svc #0\n");
}

/* Room that a debugger may overwrite freely: the boards have free RAM above
 * the program's data, a Linux program only the pages it was given. */
volatile unsigned char spare_ram[8192];
