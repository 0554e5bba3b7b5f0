/*
 * Turns a serial number step into the bytes to write, from a running counter or from values read
 * from a list. Every template operation goes through parse_template, which splits the text into
 * literals and fields, so checking, measuring and expanding follow one grammar. For counters,
 * counter_limit tells how high a number may go and serial_count how many there are; serial_value
 * then computes the number for an index and encodes it without checking either bound again. No
 * state is kept between calls.
 */
#include "serial_number.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace kvat::recipe {

namespace {

struct Field {
    const char *name;
    size_t width; // 0 for the sequence number
};

constexpr Field k_fields[] = {{"seq", 0}, {"yyyy", 4}, {"yy", 2}, {"mm", 2}, {"dd", 2}, {"ww", 2}};

size_t digits(uint64_t value) {
    size_t count = 1;
    for (; value >= 10; value /= 10) {
        ++count;
    }
    return count;
}

// One piece of a template: literal text, or a field with its zero padding.
struct Piece {
    std::string literal;
    const Field *field = nullptr;
    size_t pad = 0;
};

// Takes the text between the braces. The name must match a table entry in full, so "yy" is not
// mistaken for the start of "yyyy". The returned piece points into k_fields, which has static
// storage, so the pointer stays valid when pieces are copied or moved.
Piece parse_field(std::string_view inside) {
    const std::string_view name = inside.substr(0, inside.find(':'));
    for (const Field &field : k_fields) {
        if (name != field.name) {
            continue;
        }
        if (name.size() == inside.size()) {
            return Piece{{}, &field, 0};
        }
        const std::string_view format = inside.substr(name.size() + 1);
        // After this test one or two digits follow the leading 0, so std::stoul below can neither
        // fail nor overflow. "seq:06" leaves "06" and pads to 6; "seq:00" and "seq:021" pass here
        // and are refused by the range check.
        if (field.width != 0 || format.size() < 2 || format.size() > 3 || format[0] != '0' ||
            format.find_first_not_of("0123456789") != std::string_view::npos) {
            throw std::invalid_argument("'{" + std::string(inside) +
                                        "}': only {seq:0N} takes a width, N from 1 to 20");
        }
        const auto pad = static_cast<size_t>(std::stoul(std::string(format.substr(1))));
        if (pad < 1 || pad > 20) {
            throw std::invalid_argument("'{" + std::string(inside) + "}': N goes from 1 to 20");
        }
        return Piece{{}, &field, pad};
    }
    throw std::invalid_argument("'{" + std::string(inside) +
                                "}' is no field: {seq}, {seq:0N}, {yyyy}, {yy}, {mm}, {dd}, {ww}");
}

std::vector<Piece> parse_template(std::string_view text) {
    std::vector<Piece> pieces;
    std::string literal;
    size_t sequence_fields = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or unsigned
        // (above 0x7E).
        if (c < 0x20 || c > 0x7E) {
            throw std::invalid_argument("only printable ASCII characters may be used");
        }
        // Doubled braces must be tried before single ones: "{{seq}}" becomes the literal "{seq}"
        // and does not count as a sequence field.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            literal += c;
            ++i;
            continue;
        }
        if (c == '}') {
            throw std::invalid_argument("'}' without '{' (write '}}' for a brace)");
        }
        if (c != '{') {
            literal += c;
            continue;
        }
        const size_t close = text.find('}', i);
        if (close == std::string_view::npos) {
            throw std::invalid_argument("'{' without '}' (write '{{' for a brace)");
        }
        // A literal goes in before each field even when it is empty, and one more after the loop:
        // "SN{seq:04}" gives "SN", the field, "".
        pieces.push_back(Piece{std::move(literal)});
        literal.clear();
        pieces.push_back(parse_field(text.substr(i + 1, close - i - 1)));
        sequence_fields += pieces.back().field->width == 0 ? 1 : 0;
        i = close;
    }
    pieces.push_back(Piece{std::move(literal)});
    if (sequence_fields != 1) {
        throw std::invalid_argument("needs {seq} or {seq:0N} exactly once");
    }
    return pieces;
}

std::string two_digits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value % 100);
    return text;
}

std::string field_text(const Piece &piece, uint64_t seq, const SerialDate &date) {
    const std::string name = piece.field->name;
    if (name == "seq") {
        std::string number = std::to_string(seq);
        // Padding only widens: with pad 4, 42 becomes "0042" and 12345 keeps all five digits.
        return std::string(piece.pad > number.size() ? piece.pad - number.size() : 0, '0') + number;
    }
    if (name == "yyyy") {
        char text[16];
        std::snprintf(text, sizeof text, "%04d", date.year % 10000);
        return text;
    }
    if (name == "yy") {
        return two_digits(static_cast<unsigned>(date.year));
    }
    if (name == "mm") {
        return two_digits(date.month);
    }
    // Only "dd" and "ww" are left here. A name added to k_fields without a branch above would
    // print the ISO week.
    return two_digits(name == "dd" ? date.day : date.iso_week);
}

uint64_t width_max(uint32_t width) {
    // Shifting a 64-bit value by 64 is undefined, so widths from 8 up are answered separately.
    // Width 2 gives 65535.
    return width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

SerialDate serial_date(std::chrono::sys_days day) {
    using namespace std::chrono;
    const year_month_day ymd{day};
    // An ISO week belongs to the year its Thursday falls in. Friday 2021-01-01 moves back to
    // 2020-12-31, day 365 counted from 0, so the week is 365 / 7 + 1 = 53, while the year field
    // stays 2021.
    const sys_days thursday = day + days(4 - static_cast<int>(weekday{day}.iso_encoding()));
    const year week_year = year_month_day{thursday}.year();
    const auto week = (thursday - sys_days{week_year / January / 1}).count() / 7 + 1;
    return SerialDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<unsigned>(week)};
}

void check_template(std::string_view text) {
    parse_template(text);
}

size_t template_length(std::string_view text, uint64_t seq) {
    size_t length = 0;
    for (const Piece &piece : parse_template(text)) {
        length += piece.literal.size();
        if (piece.field != nullptr) {
            length +=
                piece.field->width != 0 ? piece.field->width : std::max(piece.pad, digits(seq));
        }
    }
    return length;
}

std::string expand_template(std::string_view text, uint64_t seq, const SerialDate &date) {
    std::string out;
    for (const Piece &piece : parse_template(text)) {
        out += piece.literal;
        if (piece.field != nullptr) {
            out += field_text(piece, seq, date);
        }
    }
    return out;
}

uint64_t counter_limit(const SerialStep &step) {
    if (step.format != SerialFormat::Text) {
        return width_max(step.width);
    }
    // Sequence number 0 has one digit, so this is the shortest expansion the template allows.
    const size_t shortest = template_length(step.text_template, 0);
    if (shortest > step.width) {
        throw std::invalid_argument("the text takes at least " + std::to_string(shortest) +
                                    " bytes; width is " + std::to_string(step.width));
    }
    // The sequence number may grow into every byte the rest of the text leaves.
    size_t pad = 0;
    for (const Piece &piece : parse_template(step.text_template)) {
        pad = piece.field != nullptr && piece.field->width == 0 ? piece.pad : pad;
    }
    // Takes the sequence field's own share out of the shortest length, leaving the fixed text.
    // "SN{seq:04}" in width 8: shortest is 6, room is 8 - (6 - 4) = 6, limit 999999. The check
    // above keeps the subtraction from wrapping.
    const size_t room = step.width - (shortest - std::max<size_t>(pad, 1));
    // Twenty digits hold every uint64_t, and 10 to the 20th would overflow the loop below.
    if (room >= 20) {
        return UINT64_MAX;
    }
    uint64_t limit = 1;
    for (size_t i = 0; i < room; ++i) {
        limit *= 10;
    }
    return limit - 1;
}

uint64_t serial_count(const SerialStep &step) {
    if (step.source == SerialSource::List) {
        return step.values.size();
    }
    // Needs last not below start and a step other than zero. From 10 to 20 by 3 gives 3 + 1 = 4
    // numbers: 10, 13, 16, 19.
    const uint64_t span = (step.last - step.start) / step.step;
    // Adding 1 to a full span would wrap to 0, so the count saturates.
    return span == UINT64_MAX ? UINT64_MAX : span + 1;
}

std::vector<uint8_t> serial_value(const SerialStep &step, uint64_t index, const SerialDate &date) {
    if (step.source == SerialSource::List) {
        return step.values.at(index);
    }
    const uint64_t seq = step.start + index * step.step;
    std::vector<uint8_t> bytes(step.width, 0);
    switch (step.format) {
    case SerialFormat::Text: {
        const std::string text = expand_template(step.text_template, seq, date);
        // Needs a number within counter_limit, or the copy would run past the buffer. Shorter text
        // keeps the zero bytes behind it.
        std::copy(text.begin(), text.end(), bytes.begin());
        break;
    }
    case SerialFormat::BigEndian:
        for (uint32_t i = 0; i < step.width; ++i) {
            // Fills from the end, lowest byte first: 0x1234 in width 2 becomes 12 34.
            bytes[step.width - 1 - i] = static_cast<uint8_t>(seq >> (8 * i));
        }
        break;
    default:
        for (uint32_t i = 0; i < step.width; ++i) {
            bytes[i] = static_cast<uint8_t>(seq >> (8 * i));
        }
        break;
    }
    return bytes;
}

std::vector<uint8_t> list_value(std::string_view line, SerialFormat format, uint32_t width) {
    if (format == SerialFormat::Text) {
        if (line.size() > width) {
            throw std::invalid_argument(std::to_string(line.size()) + " bytes; width is " +
                                        std::to_string(width));
        }
        std::vector<uint8_t> bytes(line.begin(), line.end());
        bytes.resize(width, 0);
        return bytes;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < line.size();) {
        const int high = hex_digit(line[i]);
        // A lone last digit gets -1 here and is refused, not read as half a byte.
        const int low = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
        if (high < 0 || low < 0) {
            throw std::invalid_argument("'" + std::string(line) +
                                        "' is not hex bytes (pairs of digits, ':' or '-' between)");
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
        // A separator is skipped only when something follows it, so "12:34" is read as two bytes,
        // while the end of "12:" fails as a digit on the next round.
        if (i < line.size() && (line[i] == ':' || line[i] == '-') && i + 1 < line.size()) {
            ++i;
        }
    }
    if (bytes.size() != width) {
        throw std::invalid_argument(std::to_string(bytes.size()) + " bytes; width is " +
                                    std::to_string(width));
    }
    return bytes;
}

} // namespace kvat::recipe
