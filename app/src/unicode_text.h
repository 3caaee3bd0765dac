#pragma once

#include <string>
#include <string_view>

/// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// `bytes` as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one per maximal
/// ill-formed subpart).
std::string utf8_lossy(std::string_view bytes);
