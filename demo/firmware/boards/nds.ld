/* Nintendo DS (DeSmuME): the cartridge image laid out by load addresses,
 * so that objcopy -O binary makes the ROM (nds.nds) of it: the header at 0,
 * the ARM9's program (with its data) after it, then the ARM7's. They run
 * where the loader copies them: the ARM9's in main RAM from 0x02000000, the
 * ARM7's in its own work RAM. */
ENTRY(reset_handler)

MEMORY
{
    ROM   (r)   : ORIGIN = 0x00000000, LENGTH = 1M
    MAIN  (rwx) : ORIGIN = 0x02000000, LENGTH = 1M
    WRAM7 (rwx) : ORIGIN = 0x037F8000, LENGTH = 32K
}

_stack_top = ORIGIN(MAIN) + LENGTH(MAIN);

SECTIONS
{
    .header : { KEEP(*(.header)) } > ROM

    .text : ALIGN(4)
    {
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > MAIN AT > ROM

    /* Copied into place by the loader with the code. */
    .data : ALIGN(4)
    {
        _data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        _data_end = .;
    } > MAIN AT > ROM
    _data_load = _data_start;

    .bss (NOLOAD) : ALIGN(4)
    {
        _bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > MAIN

    .arm7 : ALIGN(4)
    {
        KEEP(*(.arm7))
        . = ALIGN(4);
    } > WRAM7 AT > ROM

    _arm9_rom = LOADADDR(.text);
    _arm9_ram = ADDR(.text);
    _arm9_size = LOADADDR(.data) + SIZEOF(.data) - LOADADDR(.text);
    _arm7_rom = LOADADDR(.arm7);
    _arm7_ram = ADDR(.arm7);
    _arm7_size = SIZEOF(.arm7);
    _rom_size = LOADADDR(.arm7) + SIZEOF(.arm7);

    /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
