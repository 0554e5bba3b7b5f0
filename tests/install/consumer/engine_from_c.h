#ifndef ENGINE_FROM_C_H
#define ENGINE_FROM_C_H

#include <stddef.h>
#include <stdint.h>

/* Writes a reply frame as a writer sends it into out (room for 20 + n bytes); returns its size. */
size_t consumer_reply(uint8_t *out, uint32_t code, const void *payload, uint32_t n);

/* One acknowledged transaction; 0 when it went as it should, else the failing step. */
int consumer_transaction_from_c(void);

#endif
