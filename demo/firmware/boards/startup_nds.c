/* Entry of the demo program as a Nintendo DS cartridge (DeSmuME, whose GDB
 * stub serves the ARM9): the 512-byte header that the loader reads, the
 * ARM7's program (a loop: it has nothing to do) and the ARM9's reset
 * handler, which sets the stack and goes to start_c (start_c.c). The
 * loader copies each program into RAM whole, data included, and starts it
 * there, without a BIOS of the console's. */
void reset_handler(void);

__asm(".section .header, \"a\"\n"
      ".ascii \"QMXDEMO\\0\\0\\0\\0\\0\"\n"  /* title */
      ".ascii \"####\"\n"                          /* game code */
      ".ascii \"00\"\n"                            /* maker */
      ".fill 0x20 - 0x12, 1, 0\n"
      ".word _arm9_rom, reset_handler, _arm9_ram, _arm9_size\n"
      ".word _arm7_rom, arm7_loop, _arm7_ram, _arm7_size\n"
      ".fill 0x80 - 0x40, 1, 0\n"
      ".word _rom_size, 0x200\n"                    /* bytes used, header size */
      ".fill 0x200 - 0x88, 1, 0\n"
      ".section .arm7, \"ax\"\n"
      ".global arm7_loop\n"
      "arm7_loop: b arm7_loop\n"
      ".previous\n");

__attribute__((naked, section(".vectors"))) void reset_handler(void)
{
    __asm volatile("ldr sp, =_stack_top\n"
                   "b start_c\n"
                   ".ltorg\n");
}
