/* mps2-an385 / mps2-an386: 4 MiB SSRAM1 at 0 holds the program (the vector
 * table at 0), SSRAM2/3 at 0x20000000 the data. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
INCLUDE sections.ld
