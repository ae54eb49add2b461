/* The C start of the demo program on the cores that enter it through a
 * reset_handler of their own (ARM state: versatilepb, the GBA, the NDS's
 * ARM9), with the stack already set: the data in place, the bss cleared. */
#include <stdint.h>

extern uint32_t _data_start, _data_end, _data_load;
extern uint32_t _bss_start, _bss_end;

int main(void);
void start_c(void);

void start_c(void)
{
    /* Plain word loops: there is no C library to call memcpy/memset from. */
    volatile uint32_t *src = &_data_load;
    volatile uint32_t *dst = &_data_start;
    while (dst < &_data_end) {
        *dst++ = *src++;
    }
    for (dst = &_bss_start; dst < &_bss_end; ++dst) {
        *dst = 0;
    }
    main();
    for (;;) {
    }
}
