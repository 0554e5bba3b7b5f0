/* Runs the README's C example. The example leaves the UART to its reader; here the UART refuses
 * every write, so show_writer must come back with the engine's write failure. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

bool uart_send(const void *bytes, uint32_t count, uint32_t timeout_ms);

#include "readme_example.c"

bool uart_send(const void *bytes, uint32_t count, uint32_t timeout_ms) {
    (void)bytes;
    (void)count;
    (void)timeout_ms;
    return false;
}

int main(void) {
    int result = show_writer();
    if (result != (int)AT_ERR_WRITE_FAILED) {
        fprintf(stderr, "show_writer returned %d, not the write failure %u\n", result,
                AT_ERR_WRITE_FAILED);
        return 1;
    }
    puts("readme consumer ok");
    return 0;
}
