// Micro-benchmarks of the engine's hot paths: the CRC-32 (against the plain bitwise algorithm and
// zlib), completing the largest requests and parsing a full memory reply; and AES-128 in each
// mode against OpenSSL's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aes_differential.hpp"
#include "at_aes.h"
#include "at_engine.h"

namespace {

// The CRC as the engine defines it: MSB-first over bit-reversed bytes, result reversed and
// complemented. No table, so it shows what the engine's table buys.
uint32_t reverse_bits(uint32_t value, int bits) {
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        result = (result << 1) | ((value >> i) & 1u);
    }
    return result;
}

uint32_t crc32_bitwise(const uint8_t *data, size_t len) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        r ^= reverse_bits(data[i], 8) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
        }
    }
    return ~reverse_bits(r, 32);
}

uint32_t crc32_engine(const uint8_t *data, size_t len) {
    return at_crc32(data, static_cast<int32_t>(len));
}

uint32_t crc32_zlib(const uint8_t *data, size_t len) {
    return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(len)));
}

std::vector<uint8_t> pattern(size_t len) {
    std::vector<uint8_t> bytes(len);
    uint32_t x = 0x12345678u;
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// A timing of a wrong CRC is worthless: each run first checks that all three agree.
bool crcs_agree(const std::vector<uint8_t> &data) {
    const auto *check = reinterpret_cast<const uint8_t *>("123456789");
    const uint32_t want = crc32_zlib(data.data(), data.size());
    return crc32_engine(check, 9) == 0xCBF43926u && crc32_bitwise(check, 9) == 0xCBF43926u &&
           crc32_engine(data.data(), data.size()) == want &&
           crc32_bitwise(data.data(), data.size()) == want;
}

template <uint32_t (*Crc)(const uint8_t *, size_t)> void BM_crc32(benchmark::State &state) {
    const auto data = pattern(static_cast<size_t>(state.range(0)));
    if (!crcs_agree(data)) {
        state.SkipWithError("the CRC implementations disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc(data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

bool no_write(const at_frame *, uint32_t) {
    return true;
}

at_context *fresh_context() {
    static at_context ctx;
    if (!at_init(&ctx, 0, no_write, nullptr)) {
        return nullptr;
    }
    return &ctx;
}

// Writes what the operation would (data length and data) and completes the frame; the frame
// length is the argument's: 285 is a broadcast of 256 bytes, the longest request any operation
// sends; 1064 the longest at_build_request completes (command 109 with 1036 data bytes).
void BM_build_request(benchmark::State &state) {
    at_context *ctx = fresh_context();
    const auto frame_length = static_cast<uint32_t>(state.range(0));
    const uint32_t code = frame_length == 285 ? AT_CMD_BROADCAST : AT_CMD_WRITE_TARGET_MEMORY;
    uint8_t *payload = ctx->tx_frame.payload;
    if (code == AT_CMD_BROADCAST) {
        const uint32_t d = frame_length - 29;
        std::memcpy(payload + 5, &d, 4);
    } else {
        const uint32_t d = frame_length - 28;
        std::memcpy(payload + 4, &d, 4);
    }
    const auto data = pattern(AT_PAYLOAD_MAX);
    std::memcpy(payload + 9, data.data(), AT_PAYLOAD_MAX - 9);
    if (!at_build_request(ctx, code) || ctx->tx_frame.length != frame_length) {
        state.SkipWithError("the request was not built at the expected length");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(at_build_request(ctx, code));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame_length);
}

// A memory read reply of 256 data bytes, 284 bytes on the link, handed to the parser in batches
// of the argument's size: 284 is one read of the whole frame, 1 a byte per read as at 9600 baud.
void BM_input_284(benchmark::State &state) {
    at_context *ctx = fresh_context();
    constexpr uint32_t length = 284;
    std::vector<uint8_t> frame = pattern(length);
    std::memcpy(frame.data(), AT_MAGIC, 4);
    const uint32_t header[] = {length, AT_RSP_TARGET_MEMORY, length - 20, 0x08000000u, 256};
    std::memcpy(frame.data() + 4, header, sizeof header);
    const uint32_t crc = at_crc32(frame.data(), length - 4);
    std::memcpy(frame.data() + length - 4, &crc, 4);

    const auto batch = static_cast<uint32_t>(state.range(0));
    auto deliver = [&] {
        bool accepted = false;
        for (uint32_t off = 0; off < length; off += batch) {
            accepted = at_input(ctx, frame.data() + off, std::min(batch, length - off));
        }
        return accepted;
    };
    if (!deliver()) {
        state.SkipWithError("the frame was not accepted");
        return;
    }
    for (auto _ : state) {
        // What at_transact does before each request; without it the frame would be kept.
        at_clear_rx(ctx);
        benchmark::DoNotOptimize(deliver());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

constexpr uint8_t kAesKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr uint8_t kAesIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

enum AesRun { ecb_encrypt, ecb_decrypt, cbc_encrypt, cbc_decrypt, ctr };

kvat_test::AesMode aes_mode(AesRun run) {
    return run == ctr           ? kvat_test::AesMode::ctr
           : run <= ecb_decrypt ? kvat_test::AesMode::ecb
                                : kvat_test::AesMode::cbc;
}

bool aes_encrypts(AesRun run) {
    return run != ecb_decrypt && run != cbc_decrypt;
}

// One pass of at_aes over data in place, as a caller of each mode would make it: ECB a call per
// block, CBC and CTR one call for the whole buffer. The key is expanded once, as callers keep it.
struct AtAes {
    uint8_t expanded[AT_AES128_EXPANDED_KEY_SIZE];
    uint8_t iv[16];
    at_aes128_ctr counter;

    explicit AtAes(AesRun) {
        at_aes128_expand_key(kAesKey, expanded);
        std::memcpy(iv, kAesIv, 16);
        at_aes128_ctr_init(&counter, kAesIv);
    }

    bool pass(AesRun run, std::vector<uint8_t> &data) {
        bool ok = true;
        switch (run) {
        case ecb_encrypt:
        case ecb_decrypt:
            for (size_t at = 0; at < data.size(); at += 16) {
                uint8_t *block = data.data() + at;
                ok = ok && (run == ecb_encrypt ? at_aes128_encrypt_block(expanded, block, block)
                                               : at_aes128_decrypt_block(expanded, block, block));
            }
            return ok;
        case cbc_encrypt:
            return at_aes128_cbc_encrypt(expanded, iv, data.data(), data.size());
        case cbc_decrypt:
            return at_aes128_cbc_decrypt(expanded, iv, data.data(), data.size());
        case ctr:
            return at_aes128_ctr_crypt(&counter, expanded, data.data(), data.size());
        }
        return false;
    }
};

// OpenSSL's EVP interface, set up once, as its callers use it.
struct OpenSsl {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();

    explicit OpenSsl(AesRun run) {
        const EVP_CIPHER *cipher = run == ctr           ? EVP_aes_128_ctr()
                                   : run <= ecb_decrypt ? EVP_aes_128_ecb()
                                                        : EVP_aes_128_cbc();
        if (ctx != nullptr &&
            (EVP_CipherInit_ex(ctx, cipher, nullptr, kAesKey, kAesIv, aes_encrypts(run)) != 1 ||
             EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)) {
            EVP_CIPHER_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ~OpenSsl() { EVP_CIPHER_CTX_free(ctx); }
    OpenSsl(const OpenSsl &) = delete;
    OpenSsl &operator=(const OpenSsl &) = delete;

    bool pass(AesRun, std::vector<uint8_t> &data) {
        int out = 0;
        return ctx != nullptr &&
               EVP_CipherUpdate(ctx, data.data(), &out, data.data(),
                                static_cast<int>(data.size())) == 1 &&
               static_cast<size_t>(out) == data.size();
    }
};

// A timing of a wrong cipher is worthless: each run first checks one pass against OpenSSL's.
template <typename Impl> void BM_aes128(benchmark::State &state) {
    const auto run = static_cast<AesRun>(state.range(0));
    std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(1)));
    std::vector<uint8_t> want = data;
    Impl impl(run);
    if (!kvat_test::openssl_aes128(aes_mode(run), aes_encrypts(run), kAesKey, kAesIv, want.data(),
                                   want.size()) ||
        !impl.pass(run, data) || data != want) {
        state.SkipWithError("the AES implementations disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(impl.pass(run, data));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void aes_runs(benchmark::internal::Benchmark *b) {
    for (int run = ecb_encrypt; run <= ctr; ++run) {
        b->Args({run, 16384});
    }
}

} // namespace

BENCHMARK(BM_crc32<crc32_engine>)->Name("crc32/at_crc32")->Arg(284)->Arg(16516);
BENCHMARK(BM_crc32<crc32_bitwise>)->Name("crc32/bitwise")->Arg(284)->Arg(16516);
BENCHMARK(BM_crc32<crc32_zlib>)->Name("crc32/zlib")->Arg(284)->Arg(16516);
BENCHMARK(BM_build_request)->Name("at_build_request")->Arg(285)->Arg(1064);
BENCHMARK(BM_input_284)->Name("at_input_284")->Arg(284)->Arg(1);
BENCHMARK(BM_aes128<AtAes>)->Name("aes128/at_aes")->Apply(aes_runs);
BENCHMARK(BM_aes128<OpenSsl>)->Name("aes128/openssl")->Apply(aes_runs);

BENCHMARK_MAIN();
