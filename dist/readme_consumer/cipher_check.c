/* Runs the README's cipher example on the published AES-128 CTR vector, both ways: 0 when it
 * gives the vector's ciphertext and then the plaintext back, else the failing step. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Works on message in place: the checks below read the result from the same buffer that held the
   input. */
bool encrypt_message(const uint8_t key[16], const uint8_t initial_counter[16], uint8_t *message,
                     size_t length);
int check_readme_cipher(void);

/* The result names the step: 1 and 3 are a refused first or second call, 2 a wrong ciphertext, 4 a
   plaintext that did not come back. */
int check_readme_cipher(void) {
    static const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    /* Ends in 0xfe, 0xff, so the step to the second block must carry: the last two bytes become
       0xff, 0x00. */
    static const uint8_t counter[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                        0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
    /* One 16-byte block and 4 bytes more, which brings in a second counter block and a partial
       one. */
    static const uint8_t plain[20] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d,
                                      0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57};
    static const uint8_t cipher[20] = {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26, 0x1b, 0xef,
                                       0x68, 0x64, 0x99, 0x0d, 0xb6, 0xce, 0x98, 0x06, 0xf6, 0x6b};
    uint8_t message[20];
    memcpy(message, plain, sizeof message);
    if (!encrypt_message(key, counter, message, sizeof message)) {
        return 1;
    }
    if (memcmp(message, cipher, sizeof message) != 0) {
        return 2;
    }
    /* CTR XORs the same key stream both ways, so a second call with the same counter decrypts. */
    if (!encrypt_message(key, counter, message, sizeof message)) {
        return 3;
    }
    return memcmp(message, plain, sizeof message) == 0 ? 0 : 4;
}
