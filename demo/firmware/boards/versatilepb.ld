/* versatilepb (ARM926EJ-S): 128 MiB of RAM from 0. QEMU loads the program at
 * 0x10000, where a Linux kernel would go, and starts it at its entry. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00010000, LENGTH = 256K
    RAM   (rwx) : ORIGIN = 0x00100000, LENGTH = 64K
}
INCLUDE sections.ld
