// at_aes against OpenSSL's AES-128, for the differential test and the fuzz harness: one case is
// a mode, a key, an IV or initial counter, a message and the pieces it is fed in. OpenSSL
// takes the message in one call; at_aes takes it in the pieces, and again in the pieces
// reversed, both ways.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "at_aes.h"

namespace kvat_test {

enum class AesMode : uint8_t { ecb, cbc, ctr };

struct AesCase {
    AesMode mode = AesMode::ecb;
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> iv{};
    std::vector<uint8_t> data;  // a whole number of blocks for ECB and CBC
    std::vector<size_t> pieces; // lengths adding up to data.size(), whole blocks for ECB and CBC
};

// One call of OpenSSL over data in place; false when OpenSSL fails.
inline bool openssl_aes128(AesMode mode, bool encrypt, const uint8_t *key, const uint8_t *iv,
                           uint8_t *data, size_t length) {
    const EVP_CIPHER *cipher = mode == AesMode::ecb   ? EVP_aes_128_ecb()
                               : mode == AesMode::cbc ? EVP_aes_128_cbc()
                                                      : EVP_aes_128_ctr();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    int final_out = 0;
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1 &&
                    EVP_CipherFinal_ex(ctx, data + out, &final_out) == 1 &&
                    static_cast<size_t>(out + final_out) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// at_aes over data in place, in the given pieces; the error, or empty.
inline std::string at_aes128_pieces(const AesCase &c, const uint8_t *expanded, bool encrypt,
                                    const std::vector<size_t> &pieces, std::vector<uint8_t> &data) {
    std::array<uint8_t, 16> iv = c.iv;
    at_aes128_ctr ctr;
    if (!at_aes128_ctr_init(&ctr, iv.data())) {
        return "set-up refused";
    }
    size_t at = 0;
    for (size_t n : pieces) {
        uint8_t *piece = data.data() + at;
        bool ok = true;
        switch (c.mode) {
        case AesMode::ecb:
            for (size_t off = 0; off < n; off += 16) {
                ok = ok && (encrypt ? at_aes128_encrypt_block(expanded, piece + off, piece + off)
                                    : at_aes128_decrypt_block(expanded, piece + off, piece + off));
            }
            break;
        case AesMode::cbc:
            ok = encrypt ? at_aes128_cbc_encrypt(expanded, iv.data(), piece, n)
                         : at_aes128_cbc_decrypt(expanded, iv.data(), piece, n);
            break;
        case AesMode::ctr:
            ok = at_aes128_ctr_crypt(&ctr, expanded, piece, n);
            break;
        }
        if (!ok) {
            return "a piece of " + std::to_string(n) + " bytes was refused";
        }
        at += n;
    }
    // CBC carries the last ciphertext block on as the IV.
    if (c.mode == AesMode::cbc && !data.empty()) {
        const uint8_t *last =
            encrypt ? data.data() + data.size() - 16 : c.data.data() + c.data.size() - 16;
        if (!std::equal(iv.begin(), iv.end(), last)) {
            return "the IV is not the last ciphertext block";
        }
    }
    return {};
}

// Both ways, against OpenSSL; a description of the first difference, or empty.
inline std::string compare_with_openssl(const AesCase &c) {
    static const char *const names[] = {"ECB", "CBC", "CTR"};
    const std::string mode = names[static_cast<int>(c.mode)];
    const std::vector<size_t> reversed(c.pieces.rbegin(), c.pieces.rend());
    uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE];
    if (!at_aes128_expand_key(c.key.data(), expanded)) {
        return "the key expansion refused";
    }
    for (bool encrypt : {true, false}) {
        const std::string way = mode + (encrypt ? " encrypt" : " decrypt");
        std::vector<uint8_t> want = c.data;
        if (!openssl_aes128(c.mode, encrypt, c.key.data(), c.iv.data(), want.data(), want.size())) {
            return way + ": OpenSSL failed";
        }
        for (const auto *pieces : {&c.pieces, &reversed}) {
            std::vector<uint8_t> got = c.data;
            const std::string error = at_aes128_pieces(c, expanded, encrypt, *pieces, got);
            if (!error.empty()) {
                return way + ": " + error;
            }
            if (got != want) {
                return way + " of " + std::to_string(c.data.size()) + " bytes in " +
                       std::to_string(pieces->size()) + " pieces differs from OpenSSL";
            }
        }
    }
    return {};
}

} // namespace kvat_test
