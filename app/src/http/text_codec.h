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

/// A header field's value may hold tab and the bytes 32 to 126 and 128 to 255.
bool is_header_value(std::string_view text);

}  // namespace http
