/*
 * Checks the serial number functions from a date or counter to the bytes that result. A day
 * becomes a SerialDate, which template expansion combines with the counter; the counter tests then
 * cover how far a field of a given width can count and which bytes each step yields. Listed values
 * take a separate path from text to bytes. The counter tests change one SerialStep field by field,
 * so each expectation depends on the assignments above it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "serial_number.hpp"

namespace {

using namespace kvat::recipe;
using namespace std::chrono;

TEST(SerialDate, IsoWeekAcrossTheTurnOfTheYear) {
    const struct {
        year_month_day day;
        unsigned week;
    } cases[] = {
        {2026y / January / 1, 1},    // a Thursday: week 1
        {2026y / December / 31, 53}, // 2026 has 53 weeks
        {2027y / January / 3, 53},   // a Sunday, still in the last week of 2026
        {2027y / January / 4, 1},    {2024y / December / 30, 1}, // a Monday in week 1 of 2025
    };
    for (const auto &c : cases) {
        const SerialDate date = serial_date(sys_days{c.day});
        EXPECT_EQ(date.iso_week, c.week)
            << static_cast<int>(c.day.year()) << "-" << static_cast<unsigned>(c.day.month()) << "-"
            << static_cast<unsigned>(c.day.day());
        // The year stays the calendar year even when the week belongs to the neighbouring ISO
        // year: 2027-01-03 gives week 53 with year 2027.
        EXPECT_EQ(date.year, static_cast<int>(c.day.year()));
    }
}

TEST(SerialTemplate, Expands) {
    const SerialDate date = serial_date(sys_days{2026y / March / 7});
    EXPECT_EQ(expand_template("KV-{seq:06}", 42, date), "KV-000042");
    // The width is a minimum, so 123456 keeps all six digits under :03.
    EXPECT_EQ(expand_template("KV-{seq:03}", 123456, date), "KV-123456");
    EXPECT_EQ(expand_template("{yyyy}{mm}{dd}-{seq}", 7, date), "20260307-7");
    // Doubled braces stand for literal ones: {{{seq}}} reads as {{, {seq}, }} and gives {9}.
    EXPECT_EQ(expand_template("{yy}W{ww}{{{seq}}}", 9, date), "26W10{9}");
    EXPECT_EQ(template_length("KV-{seq:06}-{yyyy}", 1234567), 3 + 7 + 1 + 4);
}

TEST(SerialTemplate, RefusesWhatItCannotExpand) {
    for (const char *bad : {"KV", "{seq}{seq}", "KV-{serial}", "{seq:6}", "{seq:021}",
                            "{yyyy:04}-{seq}", "{seq", "seq}", "KV\t{seq}", "KV-\xC3\xA9{seq}"}) {
        EXPECT_THROW(check_template(bad), std::invalid_argument) << bad;
    }
}

TEST(SerialCounter, LimitIsWhatTheWidthHolds) {
    SerialStep step;
    step.width = 2;
    EXPECT_EQ(counter_limit(step), 0xFFFFu);
    step.width = 8;
    EXPECT_EQ(counter_limit(step), UINT64_MAX);
    step.format = SerialFormat::Text;
    step.text_template = "KV-{seq:04}"; // 7 bytes at least
    step.width = 7;
    // Width 7 less the three bytes of "KV-" leaves four digits.
    EXPECT_EQ(counter_limit(step), 9999u);
    step.width = 9;
    EXPECT_EQ(counter_limit(step), 999999u);
    step.width = 6;
    // Only three bytes remain after "KV-", fewer than the four digits :04 demands, so no counter
    // value fits.
    EXPECT_THROW(counter_limit(step), std::invalid_argument);
    step.text_template = "{seq}";
    step.width = 40;
    EXPECT_EQ(counter_limit(step), UINT64_MAX);
}

TEST(SerialCounter, ValuesAndCount) {
    SerialStep step;
    step.width = 4;
    step.start = 0x01020300;
    step.step = 2;
    step.last = 0x01020305;
    // The last value need not fall on a step: 0x01020300, 302 and 304 count, while 306 would pass
    // 305.
    EXPECT_EQ(serial_count(step), 3u);
    const SerialDate date;
    // Index 1 is start + 1 * 2 = 0x01020302, lowest byte first because the format is still the
    // default.
    EXPECT_EQ(serial_value(step, 1, date), (std::vector<uint8_t>{0x02, 0x03, 0x02, 0x01}));
    step.format = SerialFormat::BigEndian;
    EXPECT_EQ(serial_value(step, 2, date), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
    step.format = SerialFormat::Text;
    step.text_template = "N{seq}";
    step.width = 10;
    step.start = 5;
    EXPECT_EQ(serial_value(step, 0, date),
              (std::vector<uint8_t>{'N', '5', 0, 0, 0, 0, 0, 0, 0, 0}));
    step.start = 0;
    step.step = 1;
    step.last = UINT64_MAX;
    EXPECT_EQ(serial_count(step), UINT64_MAX); // one short of 2^64, which no count holds
}

TEST(SerialList, ValuesAsBytes) {
    const std::vector<uint8_t> mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(list_value("00:1A:2B:3C:4D:5E", SerialFormat::Hex, 6), mac);
    EXPECT_EQ(list_value("00-1a-2b-3c-4d-5e", SerialFormat::Hex, 6), mac);
    EXPECT_EQ(list_value("001a2b3c4d5e", SerialFormat::Hex, 6), mac);
    EXPECT_EQ(list_value("ab", SerialFormat::Text, 4), (std::vector<uint8_t>{'a', 'b', 0, 0}));
    for (const char *bad : {"001a2b3c4d", "001a2b3c4d5e6f", "00:1A:2B:3C:4D:5", "0g1a2b3c4d5e",
                            "00::1a2b3c4d5e", "00:1a2b3c4d5e:"}) {
        EXPECT_THROW(list_value(bad, SerialFormat::Hex, 6), std::invalid_argument) << bad;
    }
    // Short text is padded with zeros, but text longer than the width is refused, not cut.
    EXPECT_THROW(list_value("abcde", SerialFormat::Text, 4), std::invalid_argument);
}

} // namespace
