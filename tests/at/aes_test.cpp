// AES-128 against the published known answers: the key schedule and cipher examples of the
// standard, and the AES-128 ECB, CBC and CTR vectors of the modes' recommendation, each way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aes_support.hpp"
#include "at_aes.h"

namespace {

using kvat_test::Bytes;
using kvat_test::from_hex;

// Shared by the key schedule example and all but one of the vectors below, so a broken expansion
// shows up in both places.
const char *const kModesKey = "2b7e151628aed2a6abf7158809cf4f3c";
// Four blocks, 64 bytes. The block modes therefore get split at 0, 16, 32, 48 and 64, and CTR at
// each of 65 positions.
const char *const kModesPlaintext = "6bc1bee22e409f96e93d7e117393172a"
                                    "ae2d8a571e03ac9c9eb76fac45af8e51"
                                    "30c81c46a35ce411e5fbc1191a0a52ef"
                                    "f69f2445df4f9b17ad2b417be66c3710";

// EXPECT is used because a fatal ASSERT needs a function that returns void. If expansion is
// refused, the failure is recorded and the caller goes on with whatever the buffer holds, so later
// mismatches in the same test may only follow from this one.
Bytes expand(const Bytes &key) {
    Bytes expanded(AT_AES128_EXPANDED_KEY_SIZE);
    EXPECT_TRUE(at_aes128_expand_key(key.data(), expanded.data()));
    return expanded;
}

TEST(Aes128, ExpandsTheStandardsExampleKey) {
    // Eleven round keys, one to a row, 176 bytes in all; the first is the cipher key itself.
    // Comparing vectors compares their sizes too, so the expanded size constant is checked along
    // with the bytes.
    const Bytes expected = from_hex("2b7e151628aed2a6abf7158809cf4f3c"
                                    "a0fafe1788542cb123a339392a6c7605"
                                    "f2c295f27a96b9435935807a7359f67f"
                                    "3d80477d4716fe3e1e237e446d7a883b"
                                    "ef44a541a8525b7fb671253bdb0bad00"
                                    "d4d1c6f87c839d87caf2b8bc11f915bc"
                                    "6d88a37a110b3efddbf98641ca0093fd"
                                    "4e54f70e5f5fc9f384a64fb24ea6dc4f"
                                    "ead27321b58dbad2312bf5607f8d292f"
                                    "ac7766f319fadc2128d12941575c006e"
                                    "d014f9a8c9ee2589e13f0cc8b6630ca6");
    EXPECT_EQ(expand(from_hex(kModesKey)), expected);
}

enum class Mode { ecb, cbc, ctr };

// All byte strings are hex and are decoded at each use. The iv is empty for ECB, where run never
// passes it on.
struct Vector {
    const char *name;
    Mode mode;
    const char *key;
    const char *iv; // CBC's IV or CTR's initial counter block
    const char *plaintext;
    const char *ciphertext;
};

const Vector kVectors[] = {
    {"cipher example", Mode::ecb, kModesKey, "", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"AES-128 example", Mode::ecb, "000102030405060708090a0b0c0d0e0f", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"ECB-AES128", Mode::ecb, kModesKey, "", kModesPlaintext,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"CBC-AES128", Mode::cbc, kModesKey, "000102030405060708090a0b0c0d0e0f", kModesPlaintext,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CTR-AES128", Mode::ctr, kModesKey, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kModesPlaintext,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
};

// Runs the vector's mode over data in place, in two calls split at split bytes.
void run(const Vector &v, bool encrypt, Bytes &data, size_t split) {
    // The same expanded key goes to the encrypting and the decrypting calls; there is no separate
    // schedule for decryption.
    const Bytes key = expand(from_hex(v.key));
    // A fresh copy for each run. The CBC calls update it in place, which is how the second piece
    // chains on from the first.
    Bytes iv = from_hex(v.iv);
    // Offset and length of each call. With 64 bytes and split 16 they are {0, 16} and {16, 48}; a
    // split at either end makes one piece empty, so calls with no bytes are covered as well.
    const size_t pieces[2][2] = {{0, split}, {split, data.size() - split}};
    at_aes128_ctr ctr;
    // Set up once, ahead of both pieces. Starting the counter again for the second piece would
    // repeat the keystream from its first byte, and a split at 5 would no longer match the
    // one-call result.
    if (v.mode == Mode::ctr) {
        ASSERT_TRUE(at_aes128_ctr_init(&ctr, iv.data()));
    }
    for (const auto &piece : pieces) {
        uint8_t *at = data.data() + piece[0];
        switch (v.mode) {
        case Mode::ecb:
            for (size_t off = 0; off < piece[1]; off += AT_AES128_BLOCK_SIZE) {
                ASSERT_TRUE(encrypt ? at_aes128_encrypt_block(key.data(), at + off, at + off)
                                    : at_aes128_decrypt_block(key.data(), at + off, at + off));
            }
            break;
        case Mode::cbc:
            ASSERT_TRUE(encrypt ? at_aes128_cbc_encrypt(key.data(), iv.data(), at, piece[1])
                                : at_aes128_cbc_decrypt(key.data(), iv.data(), at, piece[1]));
            break;
        case Mode::ctr:
            // CTR XORs data with a keystream, so one call serves both directions and encrypt is
            // not looked at.
            ASSERT_TRUE(at_aes128_ctr_crypt(&ctr, key.data(), at, piece[1]));
            break;
        }
    }
    if (v.mode == Mode::cbc) {
        // The IV carried on is the last ciphertext block.
        const Bytes cipher = from_hex(v.ciphertext);
        // Holds when decrypting too, although that ciphertext block has by then been overwritten
        // in place. With the split at the end, the last call gets no bytes and must leave the IV
        // alone.
        EXPECT_EQ(iv, Bytes(cipher.end() - AT_AES128_BLOCK_SIZE, cipher.end()));
    }
}

TEST(Aes128, PublishedVectorsEncryptAndDecryptInOneCallAndInPieces) {
    for (const Vector &v : kVectors) {
        const Bytes plain = from_hex(v.plaintext);
        const Bytes cipher = from_hex(v.ciphertext);
        // CTR splits anywhere; the block modes at block boundaries.
        const size_t step = v.mode == Mode::ctr ? 1 : AT_AES128_BLOCK_SIZE;
        // The end itself is included, so a one-block vector runs twice, split at 0 and at 16.
        for (size_t split = 0; split <= plain.size(); split += step) {
            SCOPED_TRACE(std::string(v.name) + ", split at " + std::to_string(split));
            Bytes data = plain;
            // A fatal assertion inside run leaves run only, so the comparison below still takes
            // place and may report a second failure.
            run(v, true, data, split);
            EXPECT_EQ(data, cipher);
            // Decrypts what the first run produced, with key, IV and counter built anew from the
            // vector.
            run(v, false, data, split);
            EXPECT_EQ(data, plain);
        }
    }
}

TEST(Aes128, CbcRefusesPartBlocksAndChangesNothing) {
    const Bytes key = expand(from_hex(kModesKey));
    // 17 and 63 hold whole blocks before the odd bytes, so the length has to be refused before the
    // first block is processed.
    for (size_t length : {1u, 15u, 17u, 63u}) {
        SCOPED_TRACE(length);
        Bytes iv(16, 0x5A);
        Bytes data(length, 0xC3);
        EXPECT_FALSE(at_aes128_cbc_encrypt(key.data(), iv.data(), data.data(), data.size()));
        EXPECT_FALSE(at_aes128_cbc_decrypt(key.data(), iv.data(), data.data(), data.size()));
        // Both directions worked on the same two buffers, so one look afterwards covers them both.
        EXPECT_EQ(iv, Bytes(16, 0x5A));
        EXPECT_EQ(data, Bytes(length, 0xC3));
    }
}

TEST(Aes128, RefusesMissingBuffersAndTakesEmptyData) {
    Bytes key = expand(from_hex(kModesKey));
    Bytes block(16), iv(16);
    at_aes128_ctr ctr;
    EXPECT_FALSE(at_aes128_expand_key(nullptr, key.data()));
    EXPECT_FALSE(at_aes128_expand_key(key.data(), nullptr));
    EXPECT_FALSE(at_aes128_encrypt_block(nullptr, block.data(), block.data()));
    EXPECT_FALSE(at_aes128_decrypt_block(key.data(), nullptr, block.data()));
    EXPECT_FALSE(at_aes128_encrypt_block(key.data(), block.data(), nullptr));
    EXPECT_FALSE(at_aes128_cbc_encrypt(key.data(), nullptr, block.data(), 16));
    EXPECT_FALSE(at_aes128_cbc_decrypt(key.data(), iv.data(), nullptr, 16));
    EXPECT_FALSE(at_aes128_ctr_init(nullptr, iv.data()));
    EXPECT_FALSE(at_aes128_ctr_init(&ctr, nullptr));
    // The counter must be valid from here on, so that the refusals below can only come from the
    // null key or data.
    ASSERT_TRUE(at_aes128_ctr_init(&ctr, iv.data()));
    EXPECT_FALSE(at_aes128_ctr_crypt(&ctr, nullptr, block.data(), 16));
    // One byte is enough to need a buffer; the same null pointer is accepted further down with
    // length 0.
    EXPECT_FALSE(at_aes128_ctr_crypt(&ctr, key.data(), nullptr, 1));
    // Nothing to do is done.
    EXPECT_TRUE(at_aes128_cbc_encrypt(key.data(), iv.data(), nullptr, 0));
    EXPECT_TRUE(at_aes128_ctr_crypt(&ctr, key.data(), nullptr, 0));
    // The IV began as zeros, so neither the refused decryption nor the empty encryption has
    // written to it.
    EXPECT_EQ(iv, Bytes(16, 0));
}

// The keystream of counter block c is the encryption of c; the count carries across every byte
// and wraps from all ones to zero.
TEST(Aes128, CtrCountsAs128BitBigEndian) {
    const Bytes key = expand(from_hex(kModesKey));
    // A carry over one byte, a carry out of the low eight bytes into the high eight, and the wrap
    // of the whole block.
    const struct {
        const char *start;
        const char *next;
    } cases[] = {
        {"000102030405060708090a0b0c0d0eff", "000102030405060708090a0b0c0d0f00"},
        {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        // Start and successor side by side, 32 bytes. Encrypting each block on its own gives the
        // expected keystream without using CTR code.
        Bytes expected = from_hex(std::string(c.start) + c.next);
        for (size_t off = 0; off < expected.size(); off += 16) {
            ASSERT_TRUE(at_aes128_encrypt_block(key.data(), &expected[off], &expected[off]));
        }
        at_aes128_ctr ctr;
        // The decoded bytes are gone once this statement ends, so the test needs init to have
        // taken its own copy.
        ASSERT_TRUE(at_aes128_ctr_init(&ctr, from_hex(c.start).data()));
        // XOR with zeros leaves the keystream itself in the buffer.
        Bytes stream(32, 0);
        ASSERT_TRUE(at_aes128_ctr_crypt(&ctr, key.data(), stream.data(), stream.size()));
        EXPECT_EQ(stream, expected);
    }
}

} // namespace
