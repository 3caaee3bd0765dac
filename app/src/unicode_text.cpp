/*
 * Checks and repairs UTF-8 in one pass from sequence to sequence. `sequence_length` judges the
 * bytes at one position; `is_valid_utf8` stops at its first 0, while `utf8_lossy` writes U+FFFD
 * and skips the faulty subpart. That subpart is at least one byte long, so the loop moves on.
 */
#include "unicode_text.h"

#include <cstddef>
#include <cstdint>

namespace {

/// Length of the well-formed sequence starting at `at`, or 0 when it is ill-formed; `subpart`
/// receives the length of the maximal ill-formed prefix to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& subpart,
                            char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    subpart = 1;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length;
    // Range of the second byte, narrowed below: E0 and F0 exclude overlong forms, ED excludes
    // surrogates, F4 excludes code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Keeps the payload bits of the lead: for length 3 the mask is 0xFF >> 4 = 0x0F.
    char32_t value = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= s.size()) return 0;
        const unsigned char next = byte(at + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) return 0;
        value = (value << 6) | (next & 0x3F);
        // Bytes accepted so far form one fault if the next fails: E2 82 41 gives subpart 2, hence
        // one U+FFFD and then "A".
        subpart = i + 1;
    }
    code_point = value;
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t subpart;
    char32_t ignored;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequence_length(bytes, at, subpart, ignored);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t subpart;
    char32_t ignored;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequence_length(bytes, at, subpart, ignored);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            at += subpart;
        } else {
            out.append(bytes.substr(at, length));
            at += length;
        }
    }
    return out;
}
