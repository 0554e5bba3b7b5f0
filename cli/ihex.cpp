/*
 * Converts Intel HEX text to a memory image and back. Reading takes two passes: read_records
 * checks the lines in file order and resolves their data to full addresses, then parse_ihex sorts
 * those pieces and joins them into segments, comparing bytes where they overlap. Each piece keeps
 * its line number, so that a conflict found after sorting can still name both lines. Writing is
 * one walk over the segments that splits them into records.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "image.hpp"
#include "user_text.hpp"

namespace kvat {

namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

enum RecordType : uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kSegmentBase = 0x02,
    kSegmentStart = 0x03,
    kLinearBase = 0x04,
    kLinearStart = 0x05,
};

// One line's bytes: count, offset (2), type, data, checksum.
struct Record {
    // The accessors below index without checking. They rely on parse_record having seen at least
    // five bytes and a count that matches the length.
    std::vector<uint8_t> bytes;

    uint8_t type() const { return bytes[3]; }
    uint16_t offset() const { return static_cast<uint16_t>(bytes[1] << 8 | bytes[2]); }
    size_t size() const { return bytes[0]; }
    const uint8_t *data() const { return bytes.data() + 4; }
};

// Data bytes placed at their full address, remembered with their line for error messages.
struct Placed {
    uint64_t address = 0;
    size_t line = 0;
    std::vector<uint8_t> data;

    // One past the last byte. It's 64 bits wide because a piece that fills the top of the address
    // space ends at 0x100000000, which would be 0 in 32 bits.
    uint64_t end() const { return address + data.size(); }
};

[[noreturn]] void fail(size_t line, const std::string &reason) {
    throw InputError("line " + std::to_string(line) + ": " + reason);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// A character of the file for a message; control bytes by their value, so that a message never
// carries them to the terminal.
std::string shown(char c) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes them 128 to 255 before
    // they are compared and printed.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F ? "'" + std::string(1, c) + "'"
                                       : "byte " + hex_number(byte, 2);
}

// The line must not be empty, since front() needs a character; record_lines drops blank lines
// beforehand. The checks go from digits to length to count to checksum, each relying on the ones
// before it: bytes[0] is read once the length is known to be enough.
Record parse_record(std::string_view line, size_t number) {
    if (line.front() != ':') {
        fail(number, "does not start with ':'");
    }
    const std::string_view digits = line.substr(1);
    std::vector<uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_digit(digits[i]);
        const int low = i + 1 < digits.size() ? hex_digit(digits[i + 1]) : 0;
        if (high < 0 || low < 0) {
            fail(number, shown(digits[high < 0 ? i : i + 1]) + " is not a hexadecimal digit");
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    if (digits.size() % 2 != 0) {
        fail(number, "odd number of hexadecimal digits");
    }
    // Count, two offset bytes, type and checksum make five bytes, the size of a record without
    // data.
    if (bytes.size() < 5) {
        fail(number, "record too short");
    }
    if (bytes.size() != 5u + bytes[0]) {
        fail(number, "byte count " + hex_number(bytes[0], 2) + " does not match the " +
                         std::to_string(bytes.size() - 5) + " data bytes of the line");
    }
    // All bytes, checksum included, must add up to 0 modulo 256. For ":0100000041BE" the sum is 01
    // + 00 + 00 + 00 + 41 + BE = 0x100, whose low byte is 0.
    uint8_t sum = 0;
    for (uint8_t b : bytes) {
        sum = static_cast<uint8_t>(sum + b);
    }
    if (sum != 0) {
        // Taking the excess off the given checksum yields the right one: with BF in place of BE
        // above, the sum is 1 and BF - 1 = BE.
        const uint8_t expected = static_cast<uint8_t>(bytes.back() - sum);
        fail(number,
             "checksum " + hex_number(bytes.back(), 2) + " should be " + hex_number(expected, 2));
    }
    return Record{std::move(bytes)};
}

void expect_size(const Record &record, size_t size, size_t number) {
    if (record.size() != size) {
        fail(number, "record type " + hex_number(record.type(), 2) + " needs " +
                         std::to_string(size) + " data bytes, not " +
                         std::to_string(record.size()));
    }
}

// Reads two data bytes, high byte first, so expect_size has to be called for them beforehand.
uint32_t word(const Record &record) {
    return static_cast<uint32_t>(record.data()[0] << 8 | record.data()[1]);
}

// The non-blank lines without their line ends, numbered from 1.
std::vector<std::pair<size_t, std::string_view>> record_lines(std::string_view text) {
    std::vector<std::pair<size_t, std::string_view>> lines;
    size_t number = 0;
    while (!text.empty()) {
        // Blank lines are counted although they are dropped, so the numbers agree with those a
        // text editor shows.
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Trailing blanks and the CR of a CR LF go; leading blanks stay, so an indented record
        // fails the ':' test in parse_record.
        const size_t last = line.find_last_not_of(" \t\r");
        if (last != std::string_view::npos) {
            lines.emplace_back(number, line.substr(0, last + 1));
        }
    }
    return lines;
}

// Text without the Ctrl-Z (0x1A) that DOS-era tools put after the last line.
std::string_view without_end_marker(std::string_view text) {
    // A Ctrl-Z counts as the end marker if only blanks and line ends follow it. One further up
    // stays in the text and makes its line fail to parse.
    const size_t last = text.find_last_not_of("\r\n\t ");
    if (last == std::string_view::npos || text[last] != '\x1A') {
        return text;
    }
    // Drops a whole run of adjacent markers; a text that holds nothing else becomes empty.
    const size_t kept = text.find_last_not_of('\x1A', last);
    return text.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
}

// A data record's bytes at their addresses. Under a segment base (type 02) the offset is 16 bits
// and wraps to the segment's start, so a record that crosses the segment's end is two pieces.
void place_data(std::vector<Placed> &placed, const Record &record, uint64_t base, bool segmented,
                size_t number) {
    const uint64_t address = base + record.offset();
    // An end of exactly 0x100000000 is allowed: at base 0xFFFF0000 and offset 0xFFFF one byte fits
    // and two don't.
    if (address + record.size() > kAddressSpace) {
        fail(number, "data runs past the 4 GiB address space");
    }
    // With base 0x10000 and offset 0xFFFE, a segmented record of four bytes puts two at 0x1FFFE
    // and the other two back at 0x10000. Without segmentation all four run on to 0x20001.
    const size_t first =
        segmented ? std::min<size_t>(record.size(), 0x10000 - record.offset()) : record.size();
    // A data record with count 0 leaves no piece, which keeps empty segments out of the image.
    if (first > 0) {
        placed.push_back(Placed{address, number, {record.data(), record.data() + first}});
    }
    if (first < record.size()) {
        placed.push_back(
            Placed{base, number, {record.data() + first, record.data() + record.size()}});
    }
}

std::vector<Placed> read_records(std::string_view text) {
    text = without_end_marker(text);
    std::vector<Placed> placed;
    // The base holds from one address record to the next, so the lines must be taken in file
    // order; sorting has to wait until the addresses are complete.
    uint64_t base = 0;
    bool segmented = false;
    // 0 means no end-of-file record yet, which is free to use as lines are numbered from 1.
    size_t end_line = 0;
    for (const auto &[number, line] : record_lines(text)) {
        if (end_line != 0) {
            fail(number, "record after the end-of-file record of line " + std::to_string(end_line));
        }
        const Record record = parse_record(line, number);
        switch (record.type()) {
        case kData:
            place_data(placed, record, base, segmented, number);
            break;
        case kEndOfFile:
            expect_size(record, 0, number);
            end_line = number;
            break;
        case kSegmentBase:
            expect_size(record, 2, number);
            // A segment value of 0x1000 gives base 0x10000; the linear case below shifts by 16, so
            // 0x0800 gives 0x08000000.
            base = uint64_t{word(record)} << 4;
            segmented = true;
            break;
        case kLinearBase:
            expect_size(record, 2, number);
            base = uint64_t{word(record)} << 16;
            segmented = false;
            break;
        case kSegmentStart:
        case kLinearStart:
            expect_size(record, 4, number);
            break;
        default:
            fail(number, "unknown record type " + hex_number(record.type(), 2));
        }
    }
    if (end_line == 0) {
        // The line after the last one: where the record was missed.
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
                             (text.empty() || text.back() == '\n' ? 0 : 1);
        fail(lines + 1, "no end-of-file record");
    }
    return placed;
}

// The earlier record that put a different byte at address, for the message about the conflict.
const Placed &conflicting(const std::vector<Placed> &placed, const Placed &record,
                          uint64_t address) {
    const uint8_t byte = record.data[address - record.address];
    for (const Placed &other : placed) {
        // The record is told from the others by its place in memory, so it must be an element of
        // placed and not a copy.
        if (&other != &record && other.address <= address && address < other.end() &&
            other.data[address - other.address] != byte) {
            return other;
        }
    }
    return record; // not reached: a conflict always has another side
}

[[noreturn]] void fail_overlap(const std::vector<Placed> &placed, const Placed &record,
                               uint64_t address) {
    const Placed &other = conflicting(placed, record, address);
    // The pieces are in address order by now, so line numbers decide which one is blamed and which
    // one is cited.
    const Placed &later = other.line > record.line ? other : record;
    const Placed &earlier = other.line > record.line ? record : other;
    fail(later.line, "byte " + hex_number(later.data[address - later.address], 2) + " at " +
                         hex_number(address, 8) + " differs from " +
                         hex_number(earlier.data[address - earlier.address], 2) +
                         " given by line " + std::to_string(earlier.line));
}

} // namespace

Image parse_ihex(std::string_view text) {
    std::vector<Placed> placed = read_records(text);
    // With the pieces sorted by start, each needs comparing with the last segment alone. The sort
    // is stable, so pieces with the same start stay in file order.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed &a, const Placed &b) { return a.address < b.address; });
    Image image;
    for (const Placed &record : placed) {
        const uint64_t end = image.empty() ? 0 : image.back().address + image.back().data.size();
        // A record that starts exactly at the end is not a gap: it goes on below and is appended,
        // which merges touching segments.
        if (image.empty() || record.address > end) {
            image.push_back(Segment{static_cast<uint32_t>(record.address), record.data});
            continue;
        }
        // Sorted by start, so a record can only overlap the tail of the last segment.
        std::vector<uint8_t> &data = image.back().data;
        // End of the part both sides hold. For a segment 0x100 to 0x110 and a record 0x108 to
        // 0x118 it is 0x110: eight bytes are compared and the last eight appended. For a record
        // wholly inside the segment it is the record's end, and nothing is appended.
        const uint64_t shared = std::min(end, record.end());
        for (uint64_t address = record.address; address < shared; ++address) {
            if (data[address - image.back().address] != record.data[address - record.address]) {
                fail_overlap(placed, record, address);
            }
        }
        data.insert(data.end(), record.data.begin() + (shared - record.address), record.data.end());
    }
    return image;
}

std::string format_ihex(const Image &image) {
    std::string text;
    // Readers start from base 0, so an image within the first 64 KiB needs no address record. The
    // value carries over between segments, and a new one in the same 64 KiB block repeats nothing.
    uint32_t upper = 0;
    auto record = [&text](uint8_t type, uint16_t offset, const uint8_t *data, size_t size) {
        const uint8_t head[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(offset >> 8),
                                 static_cast<uint8_t>(offset), type};
        uint8_t sum = 0;
        // Each byte before the checksum passes through here, so the text and the sum can't drift
        // apart.
        auto put = [&text, &sum](uint8_t byte) {
            append_hex_byte(text, byte);
            sum = static_cast<uint8_t>(sum + byte);
        };
        text += ':';
        for (uint8_t byte : head) {
            put(byte);
        }
        for (size_t i = 0; i < size; ++i) {
            put(data[i]);
        }
        // The cast turns 0x100 into 0 when the sum is 0; a sum of 0x42 gives BE.
        put(static_cast<uint8_t>(0x100 - sum));
        text += '\n';
    };
    for (const Segment &segment : image) {
        // The size is widened before adding, as a 32-bit sum could wrap and pass. This check also
        // lets the address below be computed in 32 bits.
        if (segment.address + uint64_t{segment.data.size()} > kAddressSpace) {
            throw std::length_error("image segment runs past the 4 GiB address space");
        }
        size_t done = 0;
        while (done < segment.data.size()) {
            const uint32_t address = segment.address + static_cast<uint32_t>(done);
            if (address >> 16 != upper) {
                upper = address >> 16;
                const uint8_t bytes[2] = {static_cast<uint8_t>(upper >> 8),
                                          static_cast<uint8_t>(upper)};
                record(kLinearBase, 0, bytes, 2);
            }
            // At 0x0800FFF8 with 20 bytes left, the 64 KiB boundary allows eight. The next round
            // starts at 0x08010000, writes a new address record and then the other twelve.
            const size_t size =
                std::min<size_t>({16, segment.data.size() - done, 0x10000 - (address & 0xFFFF)});
            record(kData, static_cast<uint16_t>(address), segment.data.data() + done, size);
            done += size;
        }
    }
    // An empty image consists of this record alone, ":00000001FF".
    record(kEndOfFile, 0, nullptr, 0);
    return text;
}

} // namespace kvat
