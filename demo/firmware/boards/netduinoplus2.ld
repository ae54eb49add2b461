/* netduinoplus2 (STM32F405): 1 MiB flash at 0x08000000, seen at 0 too, where
 * the core fetches its vector table; 128 KiB SRAM at 0x20000000. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}
INCLUDE sections.ld
