/* Vector table and reset handler of the demo firmware. */
#include <stdint.h>

extern uint32_t _stack_top;
extern uint32_t _data_start, _data_end, _data_load;
extern uint32_t _bss_start, _bss_end;

int main(void);
void reset_handler(void);
void default_handler(void);

/* Any unexpected exception parks the core where a debugger sees it. */
void default_handler(void)
{
    for (;;) {
    }
}

void nmi_handler(void) __attribute__((weak, alias("default_handler")));
void hardfault_handler(void) __attribute__((weak, alias("default_handler")));

__attribute__((section(".vectors"), used))
static void (*const vector_table[16])(void) = {
    (void (*)(void))&_stack_top,
    reset_handler,
    nmi_handler,
    hardfault_handler,
    default_handler, /* MemManage */
    default_handler, /* BusFault */
    default_handler, /* UsageFault */
    0, 0, 0, 0,
    default_handler, /* SVCall */
    default_handler, /* DebugMon */
    0,
    default_handler, /* PendSV */
    default_handler, /* SysTick */
};

void reset_handler(void)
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
