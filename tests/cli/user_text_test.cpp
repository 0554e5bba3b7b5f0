/*
 * Checks how text typed by a user becomes bounded numbers, and how bytes become a hex listing. The
 * parser tests walk tables of text and upper limit, comparing either the returned value or the
 * exact wording of the thrown InputError. The dump test compares whole output strings, so spacing
 * and line ends count as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image.hpp"
#include "user_text.hpp"

namespace {

TEST(ParseNumber, ReadsDecimalAndHex) {
    struct Case {
        const char *text;
        uint64_t max;
        uint64_t value;
    };
    // A leading zero does not mean octal: "010" gives 10. The limit itself is accepted, down to
    // "0" with a limit of 0.
    for (const Case &c :
         std::initializer_list<Case>{{"0", 0, 0},
                                     {"256", UINT32_MAX, 256},
                                     {"010", UINT32_MAX, 10},
                                     {"0x08000000", UINT32_MAX, 0x08000000},
                                     {"0XfF", 255, 255},
                                     {"4294967295", UINT32_MAX, UINT32_MAX},
                                     {"0xFFFFFFFF", UINT32_MAX, UINT32_MAX},
                                     {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, UINT64_MAX},
                                     {"18446744073709551615", UINT64_MAX, UINT64_MAX}}) {
        EXPECT_EQ(kvat::parse_number(c.text, c.max), c.value) << c.text;
    }
}

TEST(ParseNumber, RefusesWhatIsNoNumberOrTooBig) {
    struct Case {
        const char *text;
        uint64_t max;
        const char *error;
    };
    // The limit is quoted in the notation of the input: 0xFFFFFFFF for hex, 4294967295 for
    // decimal. The last two rows are 2^64, which would wrap to 0 in 64 bits and seem to fit.
    for (const Case &c : std::initializer_list<Case>{
             {"", UINT32_MAX, "'' is not a number"},
             {"0x", UINT32_MAX, "'0x' is not a number"},
             {"-1", UINT32_MAX, "'-1' is not a number"},
             {"+1", UINT32_MAX, "'+1' is not a number"},
             {" 1", UINT32_MAX, "' 1' is not a number"},
             {"1 ", UINT32_MAX, "'1 ' is not a number"},
             {"12ab", UINT32_MAX, "'12ab' is not a number"},
             {"0x1g", UINT32_MAX, "'0x1g' is not a number"},
             {"1k", UINT32_MAX, "'1k' is not a number"},
             {"4294967296", UINT32_MAX, "'4294967296' is above 4294967295"},
             {"0x100000000", UINT32_MAX, "'0x100000000' is above 0xFFFFFFFF"},
             {"257", 256, "'257' is above 256"},
             {"5", 0, "'5' is above 0"},
             {"18446744073709551616", UINT64_MAX,
              "'18446744073709551616' is above 18446744073709551615"},
             {"0x10000000000000000", UINT64_MAX,
              "'0x10000000000000000' is above 0xFFFFFFFFFFFFFFFF"}}) {
        try {
            kvat::parse_number(c.text, c.max);
            // Reached when nothing was thrown; it records a failure and lets the remaining rows
            // run.
            ADD_FAILURE() << c.text << " parsed";
        } catch (const kvat::InputError &error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(FormatHexDump, FullAndShortLines) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 16; ++i) {
        bytes.push_back(static_cast<uint8_t>('A' + i));
    }
    // The 21 bytes leave five for a second line, padded so that its text column lines up. 0x20 and
    // 0x7E print as themselves, the other three as dots.
    bytes.insert(bytes.end(), {0x00, 0x7F, 0x20, 0x7E, 0xFF});
    EXPECT_EQ(kvat::format_hex_dump(0x08000010, bytes),
              "08000010: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n"
              "08000020: 00 7F 20 7E FF                                   |.. ~.|\n");
    EXPECT_EQ(kvat::format_hex_dump(0, {}), "");
}

} // namespace
