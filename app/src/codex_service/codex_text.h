#pragma once

#include <string>
#include <string_view>

/// The text without its leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);
/// Whether the text is empty once trimmed.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }
/// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
/// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
