/* Entry of the demo program on an A-profile core (ARM state), which has no
 * vector table to take the stack from: the first instructions set it; then
 * start_c (start_c.c). */
void reset_handler(void);

__attribute__((naked, section(".vectors"))) void reset_handler(void)
{
    __asm volatile("ldr sp, =_stack_top\n"
                   "b start_c\n");
}

