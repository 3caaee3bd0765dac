#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

/// The value of a hexadecimal digit of either case.
std::optional<unsigned> hex_digit_value(char c);

/// The text without blanks and tabs at either end.
std::string_view trim_blanks(std::string_view text);

/// Decodes percent escapes; a "%" not followed by two hexadecimal digits stays as it is. With
/// `plus_is_blank` (form data) a "+" becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_blank);

/// Length of the well-formed UTF-8 sequence at the start of `bytes` (not empty), or 0.
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

/// Moves the UTF-8 sequence at the start of `bytes` (not empty) to `out`, or U+FFFD for one byte
/// when it is ill-formed.
void take_utf8_sequence(std::string& out, std::string_view& bytes);

/// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace http
