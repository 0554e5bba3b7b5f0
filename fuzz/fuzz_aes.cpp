// Compares at_aes with OpenSSL's AES-128 on whatever the fuzzer makes. Input: a mode byte (ECB,
// CBC, CTR by its value modulo 3), 16 key bytes, 16 IV or counter bytes, a count of pieces
// (modulo 8) and one length byte for each, then the message. ECB and CBC take whole blocks:
// the message is cut to them and the pieces rounded down to them; the last piece takes the
// rest.
#include "aes_differential.hpp"
#include "fuzz_support.hpp"

using namespace kvat_fuzz;

namespace {

kvat_test::AesCase read_case(FuzzInput &in) {
    kvat_test::AesCase c;
    c.mode = static_cast<kvat_test::AesMode>(in.u8() % 3);
    for (uint8_t &b : c.key) {
        b = in.u8();
    }
    for (uint8_t &b : c.iv) {
        b = in.u8();
    }
    const size_t unit = c.mode == kvat_test::AesMode::ctr ? 1 : 16;
    std::vector<size_t> wanted(in.u8() % 8);
    for (size_t &n : wanted) {
        n = in.u8() / unit * unit;
    }
    c.data = in.bytes(in.remaining());
    c.data.resize(c.data.size() / unit * unit);
    size_t left = c.data.size();
    for (size_t n : wanted) {
        n = n < left ? n : left;
        c.pieces.push_back(n);
        left -= n;
    }
    c.pieces.push_back(left);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const kvat_test::AesCase c = read_case(in);
    const std::string difference = kvat_test::compare_with_openssl(c);
    if (!difference.empty()) {
        std::fprintf(stderr, "%s\n", difference.c_str());
    }
    FUZZ_CHECK(difference.empty());
    return 0;
}
