/*
 * AES-128 on bit planes. Up to four blocks (64 bytes) are held as eight 64-bit words: word i
 * holds bit i of every byte, at bit position 16 * block + 4 * column + row. The S-box is a
 * Boolean circuit over the words, so no step looks anything up or branches on the data.
 */
#include "at_aes.h"

#include <string.h>

#define GROUP_BLOCKS 4u
#define GROUP_BYTES (GROUP_BLOCKS * AT_AES128_BLOCK_SIZE)
#define ROUNDS 10

typedef uint64_t planes[8];

/* A 16-bit pattern repeated in every block's lane. */
#define LANES(m) ((uint64_t)(m)*0x0001000100010001u)

static uint64_t load64(const uint8_t *b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | b[i];
    }
    return v;
}

static void store64(uint8_t *b, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[i] = (uint8_t)(v >> (8 * i));
    }
}

/* Exchanges the bits of a selected by mask << shift with those of b selected by mask. */
static void swap_bits(uint64_t *a, uint64_t *b, uint64_t mask, unsigned shift) {
    const uint64_t t = ((*a >> shift) ^ *b) & mask;
    *b ^= t;
    *a ^= t << shift;
}

/* The 8x8 bit matrix of a word (byte = row) transposed; its own inverse. */
static uint64_t transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAu;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCu;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0u;
    x ^= t ^ (t << 28);
    return x;
}

/* Swaps the word index with the bit-in-byte index over the eight words; its own inverse. */
static void swap_word_and_bit(planes w) {
    static const uint64_t masks[3] = {0x5555555555555555u, 0x3333333333333333u,
                                      0x0F0F0F0F0F0F0F0Fu};
    for (unsigned d = 1, k = 0; d < 8; d <<= 1, ++k) {
        for (unsigned j = 0; j < 8; ++j) {
            if ((j & d) == 0) {
                swap_bits(&w[j], &w[j + d], masks[k], d);
            }
        }
    }
}

static void to_planes(const uint8_t bytes[GROUP_BYTES], planes p) {
    for (unsigned j = 0; j < 8; ++j) {
        p[j] = load64(bytes + 8 * j);
    }
    /* Word i now holds bit i of byte 8j + b at position 8b + j; the transpose moves it to 8j + b.
     */
    swap_word_and_bit(p);
    for (unsigned i = 0; i < 8; ++i) {
        p[i] = transpose8(p[i]);
    }
}

static void from_planes(const planes p, uint8_t bytes[GROUP_BYTES]) {
    planes w;
    for (unsigned i = 0; i < 8; ++i) {
        w[i] = transpose8(p[i]);
    }
    swap_word_and_bit(w);
    for (unsigned j = 0; j < 8; ++j) {
        store64(bytes + 8 * j, w[j]);
    }
}

/*
 * The S-box as Boyar and Peralta's depth-16 circuit of 128 gates, 32 of them ANDs: a linear layer
 * into 27 values, the inversion in GF(2^8), and a linear layer out with the affine constant. Its
 * inputs and outputs count bits from the most significant: U0 is p[7].
 */
static void sbox_top(const planes p, uint64_t t[28]) {
    t[0] = p[0];
    t[1] = p[7] ^ p[4];
    t[2] = p[7] ^ p[2];
    t[3] = p[7] ^ p[1];
    t[4] = p[4] ^ p[2];
    t[5] = p[3] ^ p[1];
    t[6] = t[1] ^ t[5];
    t[7] = p[6] ^ p[5];
    t[8] = p[0] ^ t[6];
    t[9] = p[0] ^ t[7];
    t[10] = t[6] ^ t[7];
    t[11] = p[6] ^ p[2];
    t[12] = p[5] ^ p[2];
    t[13] = t[3] ^ t[4];
    t[14] = t[6] ^ t[11];
    t[15] = t[5] ^ t[11];
    t[16] = t[5] ^ t[12];
    t[17] = t[9] ^ t[16];
    t[18] = p[4] ^ p[0];
    t[19] = t[7] ^ t[18];
    t[20] = t[1] ^ t[19];
    t[21] = p[1] ^ p[0];
    t[22] = t[7] ^ t[21];
    t[23] = t[2] ^ t[22];
    t[24] = t[2] ^ t[10];
    t[25] = t[20] ^ t[17];
    t[26] = t[3] ^ t[16];
    t[27] = t[1] ^ t[12];
}

static void sbox_middle(const uint64_t t[28], uint64_t m[18]) {
    const uint64_t m1 = t[13] & t[6];
    const uint64_t m2 = t[23] & t[8];
    const uint64_t m3 = t[14] ^ m1;
    const uint64_t m4 = t[19] & t[0];
    const uint64_t m5 = m4 ^ m1;
    const uint64_t m6 = t[3] & t[16];
    const uint64_t m7 = t[22] & t[9];
    const uint64_t m8 = t[26] ^ m6;
    const uint64_t m9 = t[20] & t[17];
    const uint64_t m10 = m9 ^ m6;
    const uint64_t m11 = t[1] & t[15];
    const uint64_t m12 = t[4] & t[27];
    const uint64_t m13 = m12 ^ m11;
    const uint64_t m14 = t[2] & t[10];
    const uint64_t m15 = m14 ^ m11;
    const uint64_t m16 = m3 ^ m2;
    const uint64_t m17 = m5 ^ t[24];
    const uint64_t m18 = m8 ^ m7;
    const uint64_t m19 = m10 ^ m15;
    const uint64_t m20 = m16 ^ m13;
    const uint64_t m21 = m17 ^ m15;
    const uint64_t m22 = m18 ^ m13;
    const uint64_t m23 = m19 ^ t[25];
    const uint64_t m24 = m22 ^ m23;
    const uint64_t m25 = m22 & m20;
    const uint64_t m26 = m21 ^ m25;
    const uint64_t m27 = m20 ^ m21;
    const uint64_t m28 = m23 ^ m25;
    const uint64_t m29 = m28 & m27;
    const uint64_t m30 = m26 & m24;
    const uint64_t m31 = m20 & m23;
    const uint64_t m32 = m27 & m31;
    const uint64_t m33 = m27 ^ m25;
    const uint64_t m34 = m21 & m22;
    const uint64_t m35 = m24 & m34;
    const uint64_t m36 = m24 ^ m25;
    const uint64_t m37 = m21 ^ m29;
    const uint64_t m38 = m32 ^ m33;
    const uint64_t m39 = m23 ^ m30;
    const uint64_t m40 = m35 ^ m36;
    const uint64_t m41 = m38 ^ m40;
    const uint64_t m42 = m37 ^ m39;
    const uint64_t m43 = m37 ^ m38;
    const uint64_t m44 = m39 ^ m40;
    const uint64_t m45 = m42 ^ m41;
    m[0] = m44 & t[6];
    m[1] = m40 & t[8];
    m[2] = m39 & t[0];
    m[3] = m43 & t[16];
    m[4] = m38 & t[9];
    m[5] = m37 & t[17];
    m[6] = m42 & t[15];
    m[7] = m45 & t[27];
    m[8] = m41 & t[10];
    m[9] = m44 & t[13];
    m[10] = m40 & t[23];
    m[11] = m39 & t[19];
    m[12] = m43 & t[3];
    m[13] = m38 & t[22];
    m[14] = m37 & t[20];
    m[15] = m42 & t[1];
    m[16] = m45 & t[4];
    m[17] = m41 & t[2];
}

static void sbox_bottom(const uint64_t m[18], planes p) {
    const uint64_t l0 = m[15] ^ m[16];
    const uint64_t l1 = m[4] ^ m[10];
    const uint64_t l2 = m[0] ^ m[2];
    const uint64_t l3 = m[1] ^ m[9];
    const uint64_t l4 = m[8] ^ m[12];
    const uint64_t l5 = m[3] ^ m[15];
    const uint64_t l6 = m[16] ^ l5;
    const uint64_t l7 = m[0] ^ l3;
    const uint64_t l8 = m[5] ^ m[13];
    const uint64_t l9 = m[6] ^ m[7];
    const uint64_t l10 = m[7] ^ l4;
    const uint64_t l11 = m[14] ^ l2;
    const uint64_t l12 = m[2] ^ m[5];
    const uint64_t l13 = m[4] ^ l0;
    const uint64_t l14 = m[6] ^ m[15];
    const uint64_t l15 = m[9] ^ l1;
    const uint64_t l16 = m[10] ^ l0;
    const uint64_t l17 = m[11] ^ l1;
    const uint64_t l18 = m[12] ^ l8;
    const uint64_t l19 = m[17] ^ l4;
    const uint64_t l20 = l0 ^ l1;
    const uint64_t l21 = l1 ^ l7;
    const uint64_t l22 = l3 ^ l12;
    const uint64_t l23 = l18 ^ l2;
    const uint64_t l24 = l15 ^ l9;
    const uint64_t l25 = l6 ^ l10;
    const uint64_t l26 = l7 ^ l9;
    const uint64_t l27 = l8 ^ l10;
    const uint64_t l28 = l11 ^ l14;
    const uint64_t l29 = l11 ^ l17;
    p[7] = l6 ^ l24;
    p[6] = ~(l16 ^ l26);
    p[5] = ~(l19 ^ l28);
    p[4] = l6 ^ l21;
    p[3] = l20 ^ l22;
    p[2] = l25 ^ l29;
    p[1] = ~(l13 ^ l27);
    p[0] = ~(l6 ^ l23);
}

static void sub_bytes(planes p) {
    uint64_t t[28];
    uint64_t m[18];
    sbox_top(p, t);
    sbox_middle(t, m);
    sbox_bottom(m, p);
}

/* The inverse of the S-box's affine map, constant 0x05 included. */
static void inverse_affine(planes p) {
    planes v;
    memcpy(v, p, sizeof v);
    for (unsigned i = 0; i < 8; ++i) {
        p[i] = v[(i + 2) % 8] ^ v[(i + 5) % 8] ^ v[(i + 7) % 8];
    }
    p[0] = ~p[0];
    p[2] = ~p[2];
}

/* S^-1 = A^-1 o S o A^-1 with A^-1 the inverse affine map: inversion is its own inverse. */
static void inverse_sub_bytes(planes p) {
    inverse_affine(p);
    sub_bytes(p);
    inverse_affine(p);
}

/* Row r moves left by r columns: the bit at 4c + r takes the one from column c + r. */
static uint64_t shift_rows_word(uint64_t x) {
    return (x & LANES(0x1111)) | ((x >> 4) & LANES(0x0222)) | ((x << 12) & LANES(0x2000)) |
           ((x >> 8) & LANES(0x0044)) | ((x << 8) & LANES(0x4400)) | ((x >> 12) & LANES(0x0008)) |
           ((x << 4) & LANES(0x8880));
}

static uint64_t inverse_shift_rows_word(uint64_t x) {
    return (x & LANES(0x1111)) | ((x << 4) & LANES(0x2220)) | ((x >> 12) & LANES(0x0002)) |
           ((x << 8) & LANES(0x4400)) | ((x >> 8) & LANES(0x0044)) | ((x << 12) & LANES(0x8000)) |
           ((x >> 4) & LANES(0x0888));
}

static void shift_rows(planes p) {
    for (unsigned i = 0; i < 8; ++i) {
        p[i] = shift_rows_word(p[i]);
    }
}

static void inverse_shift_rows(planes p) {
    for (unsigned i = 0; i < 8; ++i) {
        p[i] = inverse_shift_rows_word(p[i]);
    }
}

/* Each row takes the one n rows below it in the same column. */
static uint64_t rows_up1(uint64_t x) {
    return ((x >> 1) & LANES(0x7777)) | ((x << 3) & LANES(0x8888));
}

static uint64_t rows_up2(uint64_t x) {
    return ((x >> 2) & LANES(0x3333)) | ((x << 2) & LANES(0xCCCC));
}

/* Multiplication by x modulo x^8 + x^4 + x^3 + x + 1, on the planes. */
static void times_x(const planes a, planes out) {
    out[0] = a[7];
    out[1] = a[0] ^ a[7];
    out[2] = a[1];
    out[3] = a[2] ^ a[7];
    out[4] = a[3] ^ a[7];
    out[5] = a[4];
    out[6] = a[5];
    out[7] = a[6];
}

/*
 * 2a[r] + 3a[r+1] + a[r+2] + a[r+3] = 2t[r] + (s - a[r]) with t[r] = a[r] + a[r+1] and s the
 * column's sum t[r] + t[r+2].
 */
static void mix_columns(planes a) {
    planes t;
    planes t2;
    for (unsigned i = 0; i < 8; ++i) {
        t[i] = a[i] ^ rows_up1(a[i]);
    }
    times_x(t, t2);
    for (unsigned i = 0; i < 8; ++i) {
        a[i] ^= t2[i] ^ t[i] ^ rows_up2(t[i]);
    }
}

/* The inverse matrix is MixColumns times (5, 0, 4, 0): a[r] += 4 (a[r] + a[r+2]) first. */
static void inverse_mix_columns(planes a) {
    planes u;
    planes u2;
    planes u4;
    for (unsigned i = 0; i < 8; ++i) {
        u[i] = a[i] ^ rows_up2(a[i]);
    }
    times_x(u, u2);
    times_x(u2, u4);
    for (unsigned i = 0; i < 8; ++i) {
        a[i] ^= u4[i];
    }
    mix_columns(a);
}

static void add_round_key(planes p, const planes k) {
    for (unsigned i = 0; i < 8; ++i) {
        p[i] ^= k[i];
    }
}

/* The round keys on planes, each repeated in all four lanes. */
typedef planes round_planes[ROUNDS + 1];

/* Four round keys go through one transform, one per lane, and are then spread to every lane. */
static void key_planes(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE], round_planes k) {
    for (unsigned first = 0; first <= ROUNDS; first += GROUP_BLOCKS) {
        const unsigned count =
            ROUNDS + 1 - first < GROUP_BLOCKS ? ROUNDS + 1 - first : GROUP_BLOCKS;
        uint8_t lanes[GROUP_BYTES] = {0};
        planes p;
        memcpy(lanes, expanded + first * AT_AES128_BLOCK_SIZE, count * AT_AES128_BLOCK_SIZE);
        to_planes(lanes, p);
        for (unsigned b = 0; b < count; ++b) {
            for (unsigned i = 0; i < 8; ++i) {
                k[first + b][i] = LANES((p[i] >> (16 * b)) & 0xFFFFu);
            }
        }
    }
}

/* Encrypts the four blocks of bytes in place. */
static void encrypt_group(const round_planes k, uint8_t bytes[GROUP_BYTES]) {
    planes p;
    to_planes(bytes, p);
    add_round_key(p, k[0]);
    for (unsigned r = 1; r < ROUNDS; ++r) {
        sub_bytes(p);
        shift_rows(p);
        mix_columns(p);
        add_round_key(p, k[r]);
    }
    sub_bytes(p);
    shift_rows(p);
    add_round_key(p, k[ROUNDS]);
    from_planes(p, bytes);
}

static void decrypt_group(const round_planes k, uint8_t bytes[GROUP_BYTES]) {
    planes p;
    to_planes(bytes, p);
    add_round_key(p, k[ROUNDS]);
    for (unsigned r = ROUNDS - 1; r > 0; --r) {
        inverse_shift_rows(p);
        inverse_sub_bytes(p);
        add_round_key(p, k[r]);
        inverse_mix_columns(p);
    }
    inverse_shift_rows(p);
    inverse_sub_bytes(p);
    add_round_key(p, k[0]);
    from_planes(p, bytes);
}

static void xor_bytes(uint8_t *to, const uint8_t *from, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        to[i] ^= from[i];
    }
}

/* SubWord on four bytes, through the same circuit as the rounds. */
static void sub_word(uint8_t word[4]) {
    uint8_t bytes[GROUP_BYTES] = {0};
    planes p;
    memcpy(bytes, word, 4);
    to_planes(bytes, p);
    sub_bytes(p);
    from_planes(p, bytes);
    memcpy(word, bytes, 4);
}

bool at_aes128_expand_key(const uint8_t key[AT_AES128_KEY_SIZE],
                          uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE]) {
    if (key == NULL || expanded == NULL) {
        return false;
    }
    uint8_t rcon = 0x01;
    memmove(expanded, key, AT_AES128_KEY_SIZE);
    for (unsigned i = 4; i < 44; ++i) {
        uint8_t word[4];
        memcpy(word, expanded + 4 * (i - 1), 4);
        if (i % 4 == 0) {
            const uint8_t first = word[0];
            memmove(word, word + 1, 3);
            word[3] = first;
            sub_word(word);
            word[0] ^= rcon;
            rcon = (uint8_t)((rcon << 1) ^ ((rcon >> 7) * 0x1Bu));
        }
        for (unsigned b = 0; b < 4; ++b) {
            expanded[4 * i + b] = (uint8_t)(expanded[4 * (i - 4) + b] ^ word[b]);
        }
    }
    return true;
}

/* One block alone in a group: lanes 1 to 3 carry zeros and are thrown away. */
static void one_block(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                      const uint8_t in[AT_AES128_BLOCK_SIZE], uint8_t out[AT_AES128_BLOCK_SIZE],
                      void (*cipher)(const round_planes, uint8_t *)) {
    round_planes k;
    uint8_t bytes[GROUP_BYTES] = {0};
    key_planes(expanded, k);
    memcpy(bytes, in, AT_AES128_BLOCK_SIZE);
    cipher((const planes *)k, bytes);
    memcpy(out, bytes, AT_AES128_BLOCK_SIZE);
}

bool at_aes128_encrypt_block(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                             const uint8_t in[AT_AES128_BLOCK_SIZE],
                             uint8_t out[AT_AES128_BLOCK_SIZE]) {
    if (expanded == NULL || in == NULL || out == NULL) {
        return false;
    }
    one_block(expanded, in, out, encrypt_group);
    return true;
}

bool at_aes128_decrypt_block(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                             const uint8_t in[AT_AES128_BLOCK_SIZE],
                             uint8_t out[AT_AES128_BLOCK_SIZE]) {
    if (expanded == NULL || in == NULL || out == NULL) {
        return false;
    }
    one_block(expanded, in, out, decrypt_group);
    return true;
}

static bool whole_blocks(const uint8_t *expanded, const uint8_t *iv, const uint8_t *data,
                         size_t length) {
    return expanded != NULL && iv != NULL && (data != NULL || length == 0) &&
           length % AT_AES128_BLOCK_SIZE == 0;
}

bool at_aes128_cbc_encrypt(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                           uint8_t iv[AT_AES128_BLOCK_SIZE], uint8_t *data, size_t length) {
    if (!whole_blocks(expanded, iv, data, length)) {
        return false;
    }
    round_planes k;
    uint8_t bytes[GROUP_BYTES] = {0};
    key_planes(expanded, k);
    /* Each block needs the one before it encrypted: one lane at a time. */
    memcpy(bytes, iv, AT_AES128_BLOCK_SIZE);
    for (size_t at = 0; at < length; at += AT_AES128_BLOCK_SIZE) {
        xor_bytes(bytes, data + at, AT_AES128_BLOCK_SIZE);
        encrypt_group((const planes *)k, bytes);
        memcpy(data + at, bytes, AT_AES128_BLOCK_SIZE);
    }
    memcpy(iv, bytes, AT_AES128_BLOCK_SIZE);
    return true;
}

bool at_aes128_cbc_decrypt(const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                           uint8_t iv[AT_AES128_BLOCK_SIZE], uint8_t *data, size_t length) {
    if (!whole_blocks(expanded, iv, data, length)) {
        return false;
    }
    round_planes k;
    key_planes(expanded, k);
    for (size_t at = 0; at < length; at += GROUP_BYTES) {
        const size_t n = length - at < GROUP_BYTES ? length - at : GROUP_BYTES;
        uint8_t bytes[GROUP_BYTES] = {0};
        /* The chain: the IV, then the ciphertext blocks before each one. */
        uint8_t chain[GROUP_BYTES + AT_AES128_BLOCK_SIZE];
        memcpy(chain, iv, AT_AES128_BLOCK_SIZE);
        memcpy(chain + AT_AES128_BLOCK_SIZE, data + at, n);
        memcpy(bytes, data + at, n);
        decrypt_group((const planes *)k, bytes);
        xor_bytes(bytes, chain, n);
        memcpy(data + at, bytes, n);
        memcpy(iv, chain + n, AT_AES128_BLOCK_SIZE);
    }
    return true;
}

bool at_aes128_ctr_init(at_aes128_ctr *ctr, const uint8_t counter[AT_AES128_BLOCK_SIZE]) {
    if (ctr == NULL || counter == NULL) {
        return false;
    }
    memmove(ctr->counter, counter, AT_AES128_BLOCK_SIZE);
    memset(ctr->keystream, 0, sizeof ctr->keystream);
    ctr->used = AT_AES128_BLOCK_SIZE;
    return true;
}

/* Adds one to the big-endian counter, touching every byte whatever the carry. */
static void increment(uint8_t counter[AT_AES128_BLOCK_SIZE]) {
    unsigned carry = 1;
    for (int i = AT_AES128_BLOCK_SIZE - 1; i >= 0; --i) {
        const unsigned sum = counter[i] + carry;
        counter[i] = (uint8_t)sum;
        carry = sum >> 8;
    }
}

/* The next blocks of keystream: the counter blocks from ctr->counter on, encrypted. */
static void next_keystream(at_aes128_ctr *ctr, const round_planes k, uint8_t out[GROUP_BYTES],
                           size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        memcpy(out + b * AT_AES128_BLOCK_SIZE, ctr->counter, AT_AES128_BLOCK_SIZE);
        increment(ctr->counter);
    }
    memset(out + blocks * AT_AES128_BLOCK_SIZE, 0, GROUP_BYTES - blocks * AT_AES128_BLOCK_SIZE);
    encrypt_group(k, out);
}

bool at_aes128_ctr_crypt(at_aes128_ctr *ctr, const uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE],
                         uint8_t *data, size_t length) {
    if (ctr == NULL || expanded == NULL || (data == NULL && length != 0) ||
        ctr->used > AT_AES128_BLOCK_SIZE) {
        return false;
    }
    /* What the last call left of its keystream block comes first. */
    const size_t left = AT_AES128_BLOCK_SIZE - ctr->used;
    const size_t first = length < left ? length : left;
    xor_bytes(data, ctr->keystream + ctr->used, first);
    ctr->used += (uint32_t)first;
    size_t at = first;
    if (at == length) {
        return true;
    }
    round_planes k;
    uint8_t stream[GROUP_BYTES];
    key_planes(expanded, k);
    while (at < length) {
        const size_t n = length - at < GROUP_BYTES ? length - at : GROUP_BYTES;
        const size_t blocks = (n + AT_AES128_BLOCK_SIZE - 1) / AT_AES128_BLOCK_SIZE;
        next_keystream(ctr, (const planes *)k, stream, blocks);
        xor_bytes(data + at, stream, n);
        at += n;
        /* A part-used last block is kept for the next call. */
        const size_t last = (blocks - 1) * AT_AES128_BLOCK_SIZE;
        memcpy(ctr->keystream, stream + last, AT_AES128_BLOCK_SIZE);
        ctr->used = (uint32_t)(n - last);
    }
    return true;
}
