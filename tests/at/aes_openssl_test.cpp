// at_aes against OpenSSL on random keys, IVs, counters, lengths and piece boundaries, every mode
// both ways. The cases come from a fixed seed, so a failure is found again on the next run.
#include <gtest/gtest.h>

#include <random>

#include "aes_differential.hpp"

namespace {

using kvat_test::AesCase;
using kvat_test::AesMode;

AesCase random_case(std::mt19937 &rng, AesMode mode) {
    auto byte = [&rng] { return static_cast<uint8_t>(rng()); };
    AesCase c;
    c.mode = mode;
    for (uint8_t &b : c.key) {
        b = byte();
    }
    for (uint8_t &b : c.iv) {
        b = byte();
    }
    // One counter in four ends in a run of ones, so the count carries over bytes or wraps.
    if (rng() % 4 == 0) {
        for (size_t i = 16 - 1 - rng() % 16; i < 16; ++i) {
            c.iv[i] = 0xFF;
        }
    }
    const size_t unit = mode == AesMode::ctr ? 1 : 16;
    c.data.resize(rng() % (160 / unit + 1) * unit);
    for (uint8_t &b : c.data) {
        b = byte();
    }
    size_t left = c.data.size();
    for (size_t cuts = rng() % 4; cuts > 0 && left > 0; --cuts) {
        const size_t n = rng() % (left / unit + 1) * unit;
        c.pieces.push_back(n);
        left -= n;
    }
    c.pieces.push_back(left);
    return c;
}

class AesAgainstOpenSsl : public testing::TestWithParam<AesMode> {};

TEST_P(AesAgainstOpenSsl, AgreesOnRandomCases) {
    std::mt19937 rng(0x5EED0000u + static_cast<unsigned>(GetParam()));
    for (int i = 0; i < 700; ++i) {
        const AesCase c = random_case(rng, GetParam());
        const std::string difference = kvat_test::compare_with_openssl(c);
        ASSERT_EQ(difference, "") << "case " << i;
    }
}

std::string mode_name(const testing::TestParamInfo<AesMode> &info) {
    const char *const names[] = {"Ecb", "Cbc", "Ctr"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Modes, AesAgainstOpenSsl,
                         testing::Values(AesMode::ecb, AesMode::cbc, AesMode::ctr), mode_name);

} // namespace
