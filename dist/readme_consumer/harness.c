/* Runs the README's C examples. The first leaves the UART to its reader; here the UART refuses
 * every write, so show_writer must come back with the engine's write failure. The cipher example
 * must give the published CTR vector. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

bool uart_send(const void *bytes, uint32_t count, uint32_t timeout_ms);

#include "readme_example.c"

#include "cipher_check.c"
#include "readme_cipher.c"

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
    result = check_readme_cipher();
    if (result != 0) {
        fprintf(stderr, "the cipher example failed at step %d\n", result);
        return 1;
    }
    puts("readme consumer ok");
    return 0;
}
