/*
 * Decodes, repairs, trims and cuts UTF-8 text, and compares ASCII without regard to case. The
 * decoder is the base: validation, repair, trimming and the search for an unfinished tail all read
 * its result, which tells a whole character, a malformed one and one cut off by the end of the
 * input apart. The cutting helpers look only at continuation bytes, so they find character starts
 * without checking that the text is valid.
 */
#include "text.h"

#include <algorithm>

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// The white-space character that `text` holds from `at` to `end` exactly, if it is one.
bool is_white_space_at(std::string_view text, std::size_t at, std::size_t end) {
    // The decoded length must fill the range exactly, so a space followed by a stray continuation
    // byte does not count as white space.
    const Utf8Sequence sequence = decode_utf8(text.substr(at, end - at));
    return sequence.length == end - at && is_unicode_white_space(sequence.code_point);
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Reads the first byte unasked, so the input must not be empty.
    const unsigned char first = at(0);
    if (first < 0x80) return {1, first, 0};
    // Width 0 covers bytes that cannot begin a character: continuation bytes, C0 and C1, which
    // could only start overlong forms, and F5 upwards, which lie past U+10FFFF.
    const std::size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                              : first >= 0xE0 && first <= 0xEF ? 3
                              : first >= 0xF0 && first <= 0xF4 ? 4
                                                               : 0;
    if (width == 0) return {0, 0, 1};
    char32_t code_point = first & (width == 2 ? 0x1F : width == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < width; ++k) {
        // The input ended inside a so far valid character. Both lengths stay zero, which is how
        // callers tell this from malformed bytes.
        if (k >= bytes.size()) return {0, 0, 0};
        const unsigned char b = at(k);
        bool ok = (b & 0xC0) == 0x80;
        // The second byte's range excludes overlong forms, surrogates and code points past
        // U+10FFFF.
        if (ok && k == 1) {
            if (first == 0xE0) ok = b >= 0xA0;
            if (first == 0xED) ok = b <= 0x9F;
            if (first == 0xF0) ok = b >= 0x90;
            if (first == 0xF4) ok = b <= 0x8F;
        }
        // The fault covers the bytes before the one that does not fit: E2 82 41 gives 2, and 41
        // can start a character of its own.
        if (!ok) return {0, 0, k};
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 0x82 to
        // 0x20AC.
        code_point = (code_point << 6) | (b & 0x3F);
    }
    return {width, code_point, 0};
}

std::size_t utf8_sequence_length(std::string_view bytes) { return decode_utf8(bytes).length; }

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t length = utf8_sequence_length(bytes);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

void take_utf8_sequence(std::string& out, std::string_view& bytes) {
    const std::size_t length = utf8_sequence_length(bytes);
    if (length == 0) {
        out += "\xEF\xBF\xBD";
        // Drops one byte, not the whole fault, so E2 82 41 becomes two replacement characters and
        // "A". An unfinished character at the end is replaced in the same way.
        bytes.remove_prefix(1);
    } else {
        out.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) take_utf8_sequence(out, bytes);
    return out;
}

std::size_t complete_utf8_prefix(std::string_view bytes) {
    // A sequence is at most four bytes long: an unfinished one begins within the last three.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const Utf8Sequence sequence = decode_utf8(bytes.substr(bytes.size() - back));
        // For "abc" followed by E2 82, one byte back is malformed, two back is unfinished, so the
        // result is 3. Malformed bytes are not held back, as more input could not complete them.
        if (sequence.length == 0 && sequence.fault_length == 0) return bytes.size() - back;
    }
    return bytes.size();
}

bool is_unicode_white_space(char32_t c) {
    // Zero-width characters such as U+200B and U+FEFF are not in the list, so trimming keeps them.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = utf8_sequence_length(text.substr(begin));
        if (length == 0 || !is_white_space_at(text, begin, begin + length)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The search sees only the text from begin on, so it cannot step back into what was
        // trimmed at the front.
        const std::size_t start =
            begin + character_start_at_or_before(text.substr(begin, end - begin), end - begin - 1);
        if (!is_white_space_at(text, start, end)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::size_t character_start_at_or_after(std::string_view text, std::size_t at) {
    while (at < text.size() && is_continuation_byte(text[at])) ++at;
    return at < text.size() ? at : text.size();
}

// Reads text[at] unless at is 0, so a position above 0 must lie inside the text.
std::size_t character_start_at_or_before(std::string_view text, std::size_t at) {
    while (at > 0 && is_continuation_byte(text[at])) --at;
    return at;
}

std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The text is longer than max_bytes here, so that index is valid. "a" followed by the three
    // bytes of U+20AC, cut at 3, steps back from 3 to 1 and leaves "a".
    return text.substr(0, character_start_at_or_before(text, max_bytes));
}

// Encodes the number without checking it, so the output is valid UTF-8 only for code points up to
// U+10FFFF that are not surrogates. 0x20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

bool is_json_white_space(char c) { return kJsonWhiteSpace.find(c) != std::string_view::npos; }

// Independent of the locale. Bytes of multi-byte characters fall outside the range and pass
// unchanged, so valid UTF-8 stays valid.
char ascii_to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char ascii_to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_to_lower(c);
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || (ascii_to_lower(c) >= 'a' && ascii_to_lower(c) <= 'z');
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_to_lower(x) == ascii_to_lower(y);
           });
}
