/* A C program outside the tree that links the installed kvat::at, with the README's C example. */
#include <stdio.h>
#include <string.h>

#include "at_protocol.h"
#include "engine_from_c.h"

/* Defined by the README's example. */
void on_uart_bytes(const uint8_t *bytes, uint32_t n);
int show_writer(void);
/* Runs the README's cipher example (cipher_check.c). */
int check_readme_cipher(void);

/* The UART driver of the README's example: the writer answers its information at once. */
bool uart_send(const void *bytes, uint32_t n, uint32_t timeout) {
    at_writer_info info;
    uint8_t reply[20 + sizeof info];
    (void)bytes;
    (void)n;
    (void)timeout;
    memset(&info, 0, sizeof info);
    memcpy(info.type, "KVW-200", 7);
    memcpy(info.sn, "README", 6);
    on_uart_bytes(reply, (uint32_t)consumer_reply(reply, AT_RSP_WRITER_INFO, &info, sizeof info));
    return true;
}

int main(void) {
    int failed;
    if (at_crc32("123456789", 9) != 0xCBF43926u) {
        puts("crc mismatch");
        return 1;
    }
    failed = consumer_transaction_from_c();
    if (failed != 0) {
        printf("transaction step %d failed\n", failed);
        return 1;
    }
    failed = show_writer();
    if (failed != 0) {
        printf("the README example failed with %d\n", failed);
        return 1;
    }
    failed = check_readme_cipher();
    if (failed != 0) {
        printf("the README cipher example failed at step %d\n", failed);
        return 1;
    }
    puts("kvat consumer ok");
    return 0;
}
