/*
 * Checks kvat::parse_ihex and kvat::format_ihex against Intel HEX text with worked-out checksums.
 * Tables of named cases drive the parser: accepted text must give the exact list of segments, and
 * rejected text the exact message with its line number. The formatter is held to exact record
 * text, and a last table feeds its output back into the parser. Parser and formatter tests build
 * their files from the same record constants, so changing one moves expectations in both
 * directions.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image.hpp"

namespace kvat {

// gtest finds PrintTo by argument-dependent lookup, so it has to stand in kvat beside Segment and
// not in the unnamed namespace below. std::hex sticks to the stream, so std::dec must come before
// the size: 18 bytes at 0x100 print as {0x100, 18 bytes}.
void PrintTo(const Segment &segment, std::ostream *out) {
    *out << "{0x" << std::hex << segment.address << ", " << std::dec << segment.data.size()
         << " bytes}";
}

} // namespace kvat

namespace {

using kvat::Image;
using Bytes = std::vector<uint8_t>;

// The cast keeps the low eight bits, so the values start again after 255: counting(300) has 0xFF
// at index 255 and 0x00 at index 256. Neighbouring bytes differ, which shows a shift or a swap
// that a constant fill would hide.
Bytes counting(size_t size, uint8_t first = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

// Records with hand-checked checksums.
const std::string k16At0100 = ":10010000000102030405060708090A0B0C0D0E0F77\n";
// The last byte brings the sum of a record's bytes to zero modulo 256. Here 02 + 01 + 10 + 00 + AA
// + BB is 0x178, whose low byte 0x78 needs 0x88. Address 0x0110 directly follows the sixteen bytes
// of k16At0100, so the two records touch.
const std::string kAABBAt0110 = ":02011000AABB88\n";
const std::string k01020304At0 = ":0400000001020304F2\n";
const std::string kLinear0800 = ":020000040800F2\n";
const std::string kLinearFFFF = ":02000004FFFFFC\n";
// A segment base counts in units of 16 bytes, so 0x1234 stands for 0x12340, whereas the 0x0800 of
// the linear record is the upper half of the address 0x08000000.
const std::string kSegment1234 = ":020000021234B6\n";
const std::string kEnd = ":00000001FF\n";

struct GoodCase {
    const char *name;
    std::string text;
    Image image;

    // For a type it cannot print, gtest falls back to dumping the object's bytes; this shows the
    // case name instead.
    friend void PrintTo(const GoodCase &c, std::ostream *out) { *out << c.name; }
};

class ParseGood : public testing::TestWithParam<GoodCase> {};

TEST_P(ParseGood, GivesTheImage) {
    EXPECT_THAT(kvat::parse_ihex(GetParam().text), testing::ElementsAreArray(GetParam().image));
}

// In segment_offset_wraps_at_the_segment_end the record starts at offset 0xFFFE: 1 and 2 land at
// 0x2233E and 0x2233F, then the 16-bit offset wraps and 3 and 4 land at 0x12340. With no base, or
// after a linear one, the same crossing runs on into the next 64 KiB. In last_base_record_wins a
// new base replaces the old one instead of adding to it. The names become part of the test names,
// so gtest needs them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseGood,
    testing::Values(
        GoodCase{"only_end", kEnd, {}},
        GoodCase{"touching_records_merge",
                 k16At0100 + kAABBAt0110 + kEnd,
                 {{0x100,
                   [] {
                       // Sixteen bytes from 0x100 end at 0x10F, so AA and BB continue the same
                       // segment as its bytes 16 and 17.
                       Bytes b = counting(16);
                       b.insert(b.end(), {0xAA, 0xBB});
                       return b;
                   }()}}},
        GoodCase{"out_of_order_records_are_sorted",
                 kAABBAt0110 + k01020304At0 + kEnd,
                 {{0x0, {1, 2, 3, 4}}, {0x110, {0xAA, 0xBB}}}},
        GoodCase{"crlf_blank_lines_trailing_blanks_lower_case",
                 "\r\n:0400000001020304f2 \r\n\r\n  \n:00000001ff\r\n\r\n",
                 {{0x0, {1, 2, 3, 4}}}},
        GoodCase{"no_newline_at_the_end", k01020304At0 + ":00000001FF", {{0x0, {1, 2, 3, 4}}}},
        GoodCase{"extended_linear_address",
                 kLinear0800 + k01020304At0 + kEnd,
                 {{0x08000000, {1, 2, 3, 4}}}},
        GoodCase{"extended_segment_address",
                 kSegment1234 + k01020304At0 + kEnd,
                 {{0x12340, {1, 2, 3, 4}}}},
        GoodCase{"start_address_records_ignored",
                 ":0400000300001234B3\n:0400000508000121CD\n" + k01020304At0 + kEnd,
                 {{0x0, {1, 2, 3, 4}}}},
        GoodCase{"identical_overlap_accepted",
                 k01020304At0 + ":020002000304F5\n" + k01020304At0 + kEnd,
                 {{0x0, {1, 2, 3, 4}}}},
        GoodCase{"last_base_record_wins",
                 kLinear0800 + kLinear0800 + kSegment1234 + k01020304At0 + ":020000040000FA\n" +
                     k01020304At0 + kEnd,
                 {{0x0, {1, 2, 3, 4}}, {0x12340, {1, 2, 3, 4}}}},
        GoodCase{"record_crossing_64k_continues_linearly",
                 ":10FFF800000102030405060708090A0B0C0D0E0F81\n" + kEnd,
                 {{0xFFF8, counting(16)}}},
        GoodCase{"segment_offset_wraps_at_the_segment_end",
                 kSegment1234 + ":04FFFE0001020304F5\n" + kEnd,
                 {{0x12340, {3, 4}}, {0x12340 + 0xFFFE, {1, 2}}}},
        GoodCase{"linear_base_ends_the_wrap",
                 kSegment1234 + ":020000040000FA\n:04FFFE0001020304F5\n" + kEnd,
                 {{0xFFFE, {1, 2, 3, 4}}}},
        GoodCase{"ctrl_z_after_the_end", k01020304At0 + kEnd + "\x1A", {{0x0, {1, 2, 3, 4}}}},
        GoodCase{"ctrl_z_on_the_end_line_then_a_line_end",
                 k01020304At0 + ":00000001FF\x1A\r\n",
                 {{0x0, {1, 2, 3, 4}}}},
        GoodCase{"data_up_to_the_last_address",
                 kLinearFFFF + ":10FFF0005A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A61\n" + kEnd,
                 {{0xFFFFFFF0, Bytes(16, 0x5A)}}}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadCase {
    const char *name;
    std::string text;
    const char *error;

    friend void PrintTo(const BadCase &c, std::ostream *out) { *out << c.name; }
};

class ParseBad : public testing::TestWithParam<BadCase> {};

TEST_P(ParseBad, NamesTheLineAndTheReason) {
    try {
        kvat::parse_ihex(GetParam().text);
        // FAIL() returns from the test body instead of throwing, so the handler below does not
        // swallow it. An exception of another type leaves the body, and gtest reports that as a
        // failure too.
        FAIL() << "parsed";
    } catch (const kvat::InputError &error) {
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(error.what(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParseBad,
    testing::Values(
        BadCase{"empty", "", "line 1: no end-of-file record"},
        BadCase{"no_end", k01020304At0 + "\n", "line 3: no end-of-file record"},
        BadCase{"no_end_no_newline", ":0400000001020304F2", "line 2: no end-of-file record"},
        BadCase{"no_colon", k01020304At0 + "0400000001020304F2\n" + kEnd,
                "line 2: does not start with ':'"},
        BadCase{"leading_space", " " + kEnd, "line 1: does not start with ':'"},
        BadCase{"not_hex", ":04000000010203G4F2\n" + kEnd,
                "line 1: 'G' is not a hexadecimal digit"},
        BadCase{"control_byte", ":0400000001020304\x1b[2J\n" + kEnd,
                "line 1: byte 0x1B is not a hexadecimal digit"},
        BadCase{"cr_only_line_ends", k01020304At0.substr(0, 19) + "\r" + kEnd,
                "line 1: byte 0x0D is not a hexadecimal digit"},
        BadCase{"odd_digits", ":0400000001020304F\n" + kEnd,
                "line 1: odd number of hexadecimal digits"},
        BadCase{"too_short", ":00000001\n" + kEnd, "line 1: record too short"},
        BadCase{"count_too_big", ":0500000001020304F1\n" + kEnd,
                "line 1: byte count 0x05 does not match the 4 data bytes of the line"},
        BadCase{"count_too_small", ":0300000001020304F3\n" + kEnd,
                "line 1: byte count 0x03 does not match the 4 data bytes of the line"},
        BadCase{"checksum", "\n:0400000001020304F3\n" + kEnd,
                "line 2: checksum 0xF3 should be 0xF2"},
        BadCase{"unknown_type", ":00000006FA\n" + kEnd, "line 1: unknown record type 0x06"},
        BadCase{"short_linear_base", ":0100000408F3\n" + kEnd,
                "line 1: record type 0x04 needs 2 data bytes, not 1"},
        BadCase{"short_segment_base", ":0100000208F5\n" + kEnd,
                "line 1: record type 0x02 needs 2 data bytes, not 1"},
        BadCase{"short_start_address", ":020000050800F1\n" + kEnd,
                "line 1: record type 0x05 needs 4 data bytes, not 2"},
        BadCase{"end_with_data", ":0100000100FE\n",
                "line 1: record type 0x01 needs 0 data bytes, not 1"},
        BadCase{"record_after_end", kEnd + "\n" + k01020304At0,
                "line 3: record after the end-of-file record of line 1"},
        BadCase{"ctrl_z_before_the_end", k01020304At0 + "\x1A\n" + kEnd,
                "line 2: does not start with ':'"},
        BadCase{"ctrl_z_without_an_end", k01020304At0 + "\x1A", "line 2: no end-of-file record"},
        BadCase{"second_end", kEnd + kEnd, "line 2: record after the end-of-file record of line 1"},
        BadCase{"conflicting_bytes", k01020304At0 + ":020002000309F0\n" + kEnd,
                "line 2: byte 0x09 at 0x00000003 differs from 0x04 given by line 1"},
        // Sorting puts the later line first: the message still names the later line.
        BadCase{"conflict_with_an_earlier_address", ":020002000309F0\n" + k01020304At0 + kEnd,
                "line 2: byte 0x04 at 0x00000003 differs from 0x09 given by line 1"},
        BadCase{"conflict_across_records",
                ":020010001122BB\n:0100120033BA\n:02001100224487\n" + kEnd,
                "line 3: byte 0x44 at 0x00000012 differs from 0x33 given by line 2"},
        BadCase{"past_4_gib", kLinearFFFF + ":10FFF1005A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A60\n" + kEnd,
                "line 2: data runs past the 4 GiB address space"}),
    [](const auto &info) { return std::string(info.param.name); });

// The first two segments touch but still get separate records, and no base record precedes them
// because the upper half of their addresses is zero. 0x08000000 then needs the linear base 0x0800
// and a data record at offset 0.
TEST(FormatIhex, WritesExactRecords) {
    const Image image{{0x0100, counting(16)}, {0x0110, {0xAA, 0xBB}}, {0x08000000, {1, 2, 3, 4}}};
    EXPECT_EQ(kvat::format_ihex(image),
              k16At0100 + kAABBAt0110 + kLinear0800 + k01020304At0 + kEnd);
}

TEST(FormatIhex, EmptyImageIsOnlyTheEnd) {
    EXPECT_EQ(kvat::format_ihex({}), kEnd);
}

// 0xFFFFFFF0 + 17 is 0x100000001, one byte too many; the up_to_4_gib round trip below covers an
// end at exactly 0x100000000.
TEST(FormatIhex, RefusesASegmentPast4GiB) {
    EXPECT_THROW(kvat::format_ihex({{0xFFFFFFF0, Bytes(17)}}), std::length_error);
}

// From 0x1FFF8 eight bytes reach 0x1FFFF, so the sixteen are split into 8 and 8 with a new linear
// base between them. One record would make the reader carry its 16-bit offset past 0xFFFF, and the
// parser cases above show that this carry depends on the base in force.
TEST(FormatIhex, NoRecordCrossesA64KiBBoundary) {
    const std::string text = kvat::format_ihex({{0x0001FFF8, counting(16)}});
    EXPECT_EQ(text, ":020000040001F9\n:08FFF8000001020304050607E5\n"
                    ":020000040002F8\n:0800000008090A0B0C0D0E0F9C\n" +
                        kEnd);
}

struct RoundTrip {
    const char *name;
    Image image;
    Image parsed; // what reading back gives: touching segments come back merged

    friend void PrintTo(const RoundTrip &c, std::ostream *out) { *out << c.name; }
};

class FormatThenParse : public testing::TestWithParam<RoundTrip> {};

TEST_P(FormatThenParse, GivesTheImageBack) {
    EXPECT_THAT(kvat::parse_ihex(kvat::format_ihex(GetParam().image)),
                testing::ElementsAreArray(GetParam().parsed));
}

// crossing_64k has 13 bytes before 0x10000 and 287 after it. up_to_4_gib ends at exactly
// 0x100000000, which an end address held in 32 bits would turn into 0.
INSTANTIATE_TEST_SUITE_P(
    Images, FormatThenParse,
    testing::Values(
        RoundTrip{"empty", {}, {}},
        RoundTrip{"crossing_64k", {{0xFFF3, counting(300)}}, {{0xFFF3, counting(300)}}},
        RoundTrip{"several_64k_blocks_apart",
                  {{0x10, {1}}, {0x08000000, counting(17)}, {0x08020000, {2}}},
                  {{0x10, {1}}, {0x08000000, counting(17)}, {0x08020000, {2}}}},
        RoundTrip{"touching_segments", {{0x100, {1, 2, 3}}, {0x103, {4}}}, {{0x100, {1, 2, 3, 4}}}},
        RoundTrip{"up_to_4_gib", {{0xFFFFFF00, counting(256)}}, {{0xFFFFFF00, counting(256)}}},
        RoundTrip{"one_byte_at_zero", {{0, {0xFF}}}, {{0, {0xFF}}}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
