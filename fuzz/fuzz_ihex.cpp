// Fuzzes the Intel HEX reader with arbitrary text, as it is and with every checksum put right so
// that mutations reach the meaning of the records. Whatever it accepts must be a well-formed
// image that the writer formats and the reader gives back unchanged; whatever it refuses must be
// refused with an InputError naming a line of the text.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "image.hpp"

using namespace kvat_fuzz;

namespace {

void check_well_formed(const kvat::Image &image) {
    uint64_t end = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        const kvat::Segment &segment = image[i];
        FUZZ_CHECK(!segment.data.empty());
        // Sorted, apart and not touching: touching segments are merged.
        FUZZ_CHECK(i == 0 || segment.address > end);
        end = uint64_t{segment.address} + segment.data.size();
        FUZZ_CHECK(end <= uint64_t{1} << 32);
    }
}

void check_refusal(std::string_view text, const kvat::InputError &error) {
    const std::string what = error.what();
    FUZZ_CHECK(what.rfind("line ", 0) == 0);
    char *after = nullptr;
    const unsigned long line = std::strtoul(what.c_str() + 5, &after, 10);
    FUZZ_CHECK(after != what.c_str() + 5 && std::string_view(after).rfind(": ", 0) == 0);
    size_t lines = 1;
    for (char c : text) {
        lines += c == '\n';
    }
    FUZZ_CHECK(line >= 1 && line <= lines + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

// The text with the last two digits of each record line replaced by the line's checksum.
std::string with_checksums_fixed(std::string text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        size_t last = end;
        while (last > start && (text[last - 1] == '\r' || text[last - 1] == ' ')) {
            --last;
        }
        const size_t digits = last - start - (last > start ? 1 : 0);
        if (last > start && text[start] == ':' && digits >= 10 && digits % 2 == 0) {
            unsigned sum = 0;
            bool hex = true;
            for (size_t i = start + 1; i + 2 < last; i += 2) {
                const int high = hex_value(text[i]);
                const int low = hex_value(text[i + 1]);
                hex = hex && high >= 0 && low >= 0;
                sum += static_cast<unsigned>(high * 16 + low);
            }
            if (hex) {
                const char *digit = "0123456789ABCDEF";
                const unsigned checksum = (0x100 - (sum & 0xFF)) & 0xFF;
                text[last - 2] = digit[checksum >> 4];
                text[last - 1] = digit[checksum & 0xF];
            }
        }
        start = end + 1;
    }
    return text;
}

void check(std::string_view text) {
    kvat::Image image;
    try {
        image = kvat::parse_ihex(text);
    } catch (const kvat::InputError &error) {
        check_refusal(text, error);
        return;
    }
    check_well_formed(image);
    const std::string formatted = kvat::format_ihex(image);
    const kvat::Image again = kvat::parse_ihex(formatted);
    FUZZ_CHECK(again == image);
    FUZZ_CHECK(kvat::format_ihex(again) == formatted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    check(text);
    check(with_checksums_fixed(text));
    return 0;
}
