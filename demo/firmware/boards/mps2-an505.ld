/* mps2-an505 (Cortex-M33 with TrustZone): the core starts secure with its
 * vector table at 0x10000000, the secure alias of SSRAM1; data in the secure
 * alias of SSRAM2 at 0x38000000. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x10000000, LENGTH = 256K
    RAM   (rwx) : ORIGIN = 0x38000000, LENGTH = 64K
}
INCLUDE sections.ld
