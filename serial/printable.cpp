/*
 * Copies text while replacing control characters and malformed UTF-8 with question marks.
 * printable walks the text, utf8_sequence measures and decodes the sequence at the current
 * position, and is_control judges the decoded code point.
 */
#include <cstdint>
#include <string>

#include "serial_port.hpp"

namespace serial {
namespace {

// Length of the UTF-8 sequence at text[i] and its code point; 0 when it is not valid UTF-8.
size_t utf8_sequence(const std::string &text, size_t i, uint32_t &code_point) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // C0 and C1 could only begin overlong forms of ASCII, so they are refused here and the
    // overlong check below needs no two-byte case.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = i + 1; k < i + length; ++k) {
        if ((byte(k) & 0xC0u) != 0x80u) {
            return 0;
        }
        // E2 82 AC builds up as 2, 0x82, 0x20AC.
        code_point = (code_point << 6) | (byte(k) & 0x3Fu);
    }
    const bool overlong =
        (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (overlong || surrogate || code_point > 0x10FFFF) {
        return 0;
    }
    return length;
}

bool is_control(uint32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

} // namespace

std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(text, i, code_point);
        if (length == 0 || is_control(code_point)) {
            out += '?';
            // A bad byte is skipped alone, so a valid sequence right behind it is kept. A control
            // character is skipped whole: C2 85 gives one question mark.
            i += length == 0 ? 1 : length;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

} // namespace serial
