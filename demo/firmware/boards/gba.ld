/* Game Boy Advance (mGBA): the cartridge ROM from 0x08000000, data and the
 * stack in the 256 KiB of external work RAM. objcopy -O binary makes the
 * ROM image (gba.gba) of it. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
    RAM   (rwx) : ORIGIN = 0x02000000, LENGTH = 256K
}
INCLUDE sections.ld
