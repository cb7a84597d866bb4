/*
 * Turns UTF-8 text into the two forms in which simulated output leaves the program: code page 850
 * bytes, or ASCII escapes of UTF-16 code units. Both converters walk the text with the same
 * decoder, which reports a bad sequence as length 1, so they advance by at least one byte each
 * time and resume right after a damaged byte.
 */
#include "oem_output.h"

#include <array>
#include <cstdint>
#include <utility>

namespace vorn::sim {
namespace {

// Code page 850: the Unicode code point of each byte 0x80..0xFF.
constexpr std::array<std::uint16_t, 128> CP850_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The code point of the UTF-8 sequence at text[i] and its length; -1 for an invalid sequence
// of length 1.
std::pair<long, std::size_t> _code_point(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {lead, 1};
    // Leads 0x80 to 0xC1 get length 0: they are continuation bytes, or could only start an
    // overlong form of an ASCII character.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return {-1, 1};
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For C3
    // A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
    long point = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {-1, 1};
        point = (point << 6) | (byte(i + k) & 0x3F);
    }
    return {point, length};
}

}  // namespace

std::string_view split_output_prefix(std::string_view text) {
    if (text.starts_with(UTF8_OUTPUT_PREFIX)) return text.substr(UTF8_OUTPUT_PREFIX.size());
    return text;
}

std::string to_oem_850(std::string_view utf8) {
    std::string bytes;
    bytes.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [point, length] = _code_point(utf8, i);
        i += length;
        if (point >= 0 && point < 0x80) {
            bytes += static_cast<char>(point);
            continue;
        }
        // Stays '?' for a bad sequence too, as -1 equals no table entry. U+00E9 is found at index
        // 2 and becomes byte 0x82.
        char mapped = '?';
        for (std::size_t k = 0; k < CP850_HIGH.size(); ++k) {
            if (CP850_HIGH[k] == point) mapped = static_cast<char>(0x80 + k);
        }
        bytes += mapped;
    }
    return bytes;
}

std::string to_escapes(std::string_view utf8) {
    std::string escaped;
    // Six characters per input byte is the upper bound, reached by ASCII text.
    escaped.reserve(utf8.size() * 6);
    const auto unit = [&](unsigned value) {
        static constexpr char HEX[] = "0123456789abcdef";
        escaped += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) escaped += HEX[(value >> shift) & 0xF];
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [point, length] = _code_point(utf8, i);
        i += length;
        if (point < 0) {
            unit(0xFFFD);
        } else if (point >= 0x10000) {
            // Above U+FFFF a surrogate pair is needed: for U+1F600 the remainder 0xF600 splits
            // into 0x3D and 0x200, giving d83d and de00.
            unit(0xD800 + ((static_cast<unsigned>(point) - 0x10000) >> 10));
            unit(0xDC00 + ((static_cast<unsigned>(point) - 0x10000) & 0x3FF));
        } else {
            unit(static_cast<unsigned>(point));
        }
    }
    return escaped;
}

}  // namespace vorn::sim
