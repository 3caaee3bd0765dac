/*
 * Decodes and checks small pieces of HTTP text without any shared state; percent decoding relies
 * on the hexadecimal digit lookup to tell an escape from a plain "%".
 */
#include "http/text_codec.h"

namespace http {

std::optional<unsigned> hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: for "%4" index 2 is past the end, so the "%" is
        // copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            auto high = hex_digit_value(text[i + 1]);
            auto low = hex_digit_value(text[i + 2]);
            if (high && low) {
                // "%2F" gives 2 and 15, so 0x2F, a slash. The result is not decoded again.
                out += static_cast<char>((*high << 4) | *low);
                i += 2;
                continue;
            }
        }
        out += (plus_is_blank && c == '+') ? ' ' : c;
    }
    return out;
}

bool is_header_value(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, byte 0xE9 would be negative and wrongly fail the test below 32.
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte == 127)) return false;
    }
    return true;
}

}  // namespace http
