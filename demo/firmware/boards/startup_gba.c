/* Entry of the demo program as a Game Boy Advance cartridge (mGBA): the
 * console starts the ROM at its first word, a branch over the 192-byte
 * header. The header carries only what an emulator checks (the fixed byte
 * 0x96 and the complement of bytes 0xA0-0xBC); the logo area stays empty,
 * so the ROM boots without a BIOS of the console's, as mGBA's own does.
 * Then the stack and start_c (start_c.c). */
void reset_handler(void);

__attribute__((naked, section(".vectors"))) void reset_handler(void)
{
    __asm volatile("b 1f\n"
                   ".fill 0xb2 - 4, 1, 0\n"
                   ".byte 0x96\n"                /* fixed value */
                   ".fill 0xbd - 0xb3, 1, 0\n"
                   ".byte 0x51\n"                /* -(0x96) - 0x19, the complement */
                   ".fill 0xc0 - 0xbe, 1, 0\n"
                   "1: ldr sp, =_stack_top\n"
                   "b start_c\n"
                   ".ltorg\n");
}
