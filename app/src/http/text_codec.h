#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

/// Decodes percent escapes; a "%" not followed by two hexadecimal digits stays as it is. With
/// `plus_is_blank` (form data) a "+" becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_blank);

/// Length of the well-formed UTF-8 sequence at the start of `bytes` (not empty), or 0.
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

/// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace http
