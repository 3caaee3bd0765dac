/*
 * Decodes one UTF-8 sequence and, built on that, finds where text cut at an arbitrary byte can be
 * split. An unfinished sequence is told from a wrong one by a fault length of 0, which
 * `complete_utf8_prefix` looks for.
 */
#include "utf8.h"

Utf8Sequence decode_utf8(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char first = at(0);
    if (first < 0x80) return {1, first, 0};
    const std::size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                              : first >= 0xE0 && first <= 0xEF ? 3
                              : first >= 0xF0 && first <= 0xF4 ? 4
                                                               : 0;
    if (width == 0) return {0, 0, 1};
    char32_t code_point = first & (width == 2 ? 0x1F : width == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < width; ++k) {
        // Checked byte by byte, so a wrong byte before the end is still reported as a fault.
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
        // The bad byte is not counted, as it may begin a sequence: E2 41 has fault length 1.
        if (!ok) return {0, 0, k};
        code_point = (code_point << 6) | (b & 0x3F);
    }
    return {width, code_point, 0};
}

std::size_t complete_utf8_prefix(std::string_view bytes) {
    // A sequence is at most four bytes long: an unfinished one begins within the last three.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        // With "a" E2 82, one byte back is a fault, two back is unfinished, so the answer is 1.
        const Utf8Sequence sequence = decode_utf8(bytes.substr(bytes.size() - back));
        if (sequence.length == 0 && sequence.fault_length == 0) return bytes.size() - back;
    }
    return bytes.size();
}
