/* Entry of the demo program on an A-profile core (ARM state), which has no
 * vector table to take the stack from: the first instructions set it. */
#include <stdint.h>

extern uint32_t _data_start, _data_end, _data_load;
extern uint32_t _bss_start, _bss_end;

int main(void);
void reset_handler(void);
void start_c(void);

__attribute__((naked, section(".vectors"))) void reset_handler(void)
{
    __asm volatile("ldr sp, =_stack_top\n"
                   "b start_c\n");
}

void start_c(void)
{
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
