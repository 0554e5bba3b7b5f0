/*
 * AES-128 block cipher: key expansion, single blocks (ECB), CBC and CTR. Plain functions over
 * caller-owned buffers: nothing is allocated, nothing is kept between calls except what the
 * caller passes back in (the CBC IV, the CTR state). Compiles as C11 and as C++. The engine's
 * link cipher hook (at_cipher) does not use it.
 *
 * Every call but the key expansion takes the 176-byte expanded key: the 11 round keys of the
 * standard key schedule, one after the other, each in byte order.
 *
 * Timing: nothing depends on the key, the data, the IV or the counter. There are no table
 * look-ups and no branches on any of them: the S-box is a Boolean circuit evaluated on bit
 * planes of up to four blocks at once, and the rest of the rounds are shifts, ANDs and XORs.
 * What a call costs follows only from its length and, in CTR, from how much of a keystream
 * block earlier calls left over. This holds on processors whose 64-bit shifts and logic
 * instructions take constant time, as mainstream ones do. Buffers on the stack that held round
 * keys or keystream are not wiped; the CTR state keeps unused keystream until the caller clears
 * it.
 *
 * Results: false when a pointer is null (a data pointer may be null with length 0) or the length
 * is refused; a call that returns false has changed nothing.
 */
#ifndef AT_AES_H
#define AT_AES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define AT_AES128_KEY_SIZE 16u
#define AT_AES128_BLOCK_SIZE 16u
#define AT_AES128_EXPANDED_KEY_SIZE 176u

/* Expands a 16-byte key into the 11 round keys (176 bytes) that every other call takes. */
bool at_aes128_expand_key(const uint8_t key[AT_AES128_KEY_SIZE],
                          uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE]);

/* One block each way; in and out may be the same buffer. */
bool at_aes128_encrypt_block(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                             const uint8_t in[AT_AES128_BLOCK_SIZE],
                             uint8_t out[AT_AES128_BLOCK_SIZE]);
bool at_aes128_decrypt_block(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                             const uint8_t in[AT_AES128_BLOCK_SIZE],
                             uint8_t out[AT_AES128_BLOCK_SIZE]);

/*
 * CBC in place over length bytes, a multiple of 16 (anything else is refused, nothing is padded).
 * iv is updated to the last ciphertext block, so a message fed in pieces of whole blocks gives
 * the same bytes as in one call.
 */
bool at_aes128_cbc_encrypt(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                           uint8_t iv[AT_AES128_BLOCK_SIZE], uint8_t *data, size_t length);
bool at_aes128_cbc_decrypt(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                           uint8_t iv[AT_AES128_BLOCK_SIZE], uint8_t *data, size_t length);

/*
 * CTR: the keystream is the encryption of the counter block, which is then incremented as a
 * 128-bit big-endian number (wrapping from all ones to zero). The state carries the rest of a
 * keystream block that a call did not use up, so a message fed in pieces of any length gives
 * the same bytes as in one call. Start it with at_aes128_ctr_init; leave its fields alone.
 */
typedef struct at_aes128_ctr {
    uint8_t counter[AT_AES128_BLOCK_SIZE];   /* the counter block of the next keystream block */
    uint8_t keystream[AT_AES128_BLOCK_SIZE]; /* the current keystream block */
    uint32_t used;                           /* its bytes already used; 16 when none is left */
} at_aes128_ctr;

/* Starts a keystream at the initial counter block; no keystream is held yet. */
bool at_aes128_ctr_init(at_aes128_ctr *ctr, const uint8_t counter[AT_AES128_BLOCK_SIZE]);
/* XORs the next length bytes of the keystream into data in place: encrypts and decrypts. */
bool at_aes128_ctr_crypt(at_aes128_ctr *ctr, const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                         uint8_t *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* AT_AES_H */
