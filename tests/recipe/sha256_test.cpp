/*
 * Checks SHA-256 against known digests, against itself with the input split up, and against
 * OpenSSL when KVAT_TEST_OPENSSL is defined. The one-shot functions and the incremental Sha256
 * object must agree. Random input comes from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#ifdef KVAT_TEST_OPENSSL
#include <openssl/sha.h>
#endif

#include "sha256.hpp"

namespace {

using kvat::recipe::digest_hex;
using kvat::recipe::Sha256;
using kvat::recipe::sha256_hex;

// The span only views the string's storage, so the string must outlive its use.
std::span<const uint8_t> bytes_of(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// The examples of FIPS 180-4 (and the usual empty and one-million-'a' messages).
TEST(Sha256, KnownAnswers) {
    const struct {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sha256_hex(bytes_of(c.message)), c.digest) << c.message.size() << " bytes";
    }
}

// Fed in pieces of every size around the 64-byte block and the 56-byte padding limit.
TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
    std::mt19937 random(7);
    std::vector<uint8_t> data(300);
    for (uint8_t &byte : data) {
        byte = static_cast<uint8_t>(random());
    }
    const std::string whole = sha256_hex(data);
    for (size_t piece = 1; piece <= 130; ++piece) {
        // Each piece size starts with a fresh object, so no state carries over from the previous
        // digest.
        Sha256 hash;
        for (size_t at = 0; at < data.size(); at += piece) {
            // The last piece may be shorter: 300 bytes in pieces of 130 go in as 130, 130 and 40.
            hash.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
        }
        ASSERT_EQ(digest_hex(hash.finish()), whole) << "pieces of " << piece;
    }
}

#ifdef KVAT_TEST_OPENSSL
TEST(Sha256, AgreesWithOpenSslOnEveryLengthUpTo300) {
    std::mt19937 random(21);
    std::vector<uint8_t> data;
    for (size_t length = 0; length <= 300; ++length) {
        uint8_t theirs[SHA256_DIGEST_LENGTH];
        SHA256(data.data(), data.size(), theirs);
        kvat::recipe::Digest expected;
        // The copy has no bounds check, so Digest must hold at least SHA256_DIGEST_LENGTH bytes.
        std::copy(std::begin(theirs), std::end(theirs), expected.begin());
        ASSERT_EQ(kvat::recipe::sha256(data), expected) << length << " bytes";
        // Growing by one byte after the comparison keeps data.size() equal to length, starting
        // with the empty message.
        data.push_back(static_cast<uint8_t>(random()));
    }
}
#endif

} // namespace
