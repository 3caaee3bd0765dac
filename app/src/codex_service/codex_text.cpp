/*
 * Trims, checks and repairs UTF-8 text, with one strict decoder behind all three jobs. The public
 * functions walk a byte view and let the decoder say how many bytes the next code point takes, or
 * that the bytes there are ill-formed. Trimming stops at such bytes, checking fails on them, and
 * repairing puts U+FFFD in their place.
 */
#include "codex_service/codex_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace {

// The code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t code_point) {
    return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), code_point) != kWhiteSpace.end();
}

// Length of the well-formed sequence at `at` and its code point, or none when ill-formed.
std::optional<std::pair<std::size_t, char32_t>> decode_at(std::string_view bytes, std::size_t at) {
    // Reads without a bounds check, so `at` must lie inside `bytes`; later bytes are read only
    // after the length test below.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return std::pair{std::size_t{1}, char32_t{lead}};
    std::size_t length = 0;
    char32_t code_point = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F;
        // E0 followed by less than A0 would spell a code point that fits in two bytes, and ED
        // followed by more than 9F a surrogate. The limits for F0 and F4 likewise shut out
        // overlong forms and values past U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (at + length > bytes.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        // E3 80 80 goes from 0x3 to 0xC0 to 0x3000, a space listed in `kWhiteSpace`.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return std::pair{length, code_point};
}

// The start of the code point that ends just before `end` (the text is well-formed there).
std::size_t previous_start(std::string_view text, std::size_t end) {
    // `end` must be above 0, or the subtraction wraps around.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

}  // namespace

// The result points into the caller's bytes and must not outlive them.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_at(text, begin);
        if (!decoded || !is_white_space(decoded->second)) break;
        begin += decoded->first;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        const auto decoded = decode_at(text, start);
        // The length test catches stray continuation bytes: in 20 80 the step back lands on the
        // space, which ends at 1 and not at 2, so nothing is cut.
        if (!decoded || start + decoded->first != end || !is_white_space(decoded->second)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto decoded = decode_at(bytes, at);
        if (!decoded) return false;
        at += decoded->first;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        if (const auto decoded = decode_at(bytes, at)) {
            text.append(bytes.substr(at, decoded->first));
            at += decoded->first;
            continue;
        }
        // E2 82 41 becomes one U+FFFD followed by "A": 82 is skipped as a continuation byte, while
        // 41 starts a new sequence.
        text.append("\xEF\xBF\xBD");
        // An ill-formed sequence is replaced as a whole: skip its continuation bytes.
        ++at;
        while (at < bytes.size() && (static_cast<std::uint8_t>(bytes[at]) & 0xC0) == 0x80 &&
               !decode_at(bytes, at)) {
            ++at;
        }
    }
    return text;
}
