/*
 * Little-endian words as the link carries them, read and written byte by byte: usable at any
 * offset (the wire records are packed) and on any host. Header only; compiles as C11 and as C++.
 */
#ifndef AT_BYTES_H
#define AT_BYTES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t at_get_u32(const uint8_t *at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static inline void at_put_u32(uint8_t *at, uint32_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
    at[2] = (uint8_t)(value >> 16);
    at[3] = (uint8_t)(value >> 24);
}

static inline void at_put_u16(uint8_t *at, uint32_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

#ifdef __cplusplus
}
#endif

#endif /* AT_BYTES_H */
